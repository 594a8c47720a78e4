/*
 * Runs the chunked-body state machine. Step walks framing one byte at a time through the size
 * line, its extensions, the CR LF, the trailers and the final empty line, and stops where chunk
 * data begins. ConsumeData counts data bytes off and, at zero, moves to the CR LF that follows the
 * chunk. Decode alternates the two over one buffer, copying the data out. All progress lives in
 * the members, so input may be cut at any byte and fed again later.
 */
#include "http/ChunkedDecoder.h"

#include <cstring>

namespace kvhttp {

namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Leading zeros count too; 15 digits stay below 2^60, so remaining_ * 16 + v cannot overflow
// uint64_t.
constexpr size_t kMaxSizeDigits = 15;

} // namespace

ChunkedDecoder::Status ChunkedDecoder::Step(const char* in, size_t n, size_t* consumed) {
    size_t i = 0;
    auto fail = [&] {
        state_ = State::Error;
        *consumed = i;
        return Status::Error;
    };
    while (i < n) {
        // Step never takes data bytes, and Done and Error are final until Reset.
        if (state_ == State::Data || state_ == State::Done || state_ == State::Error)
            break;
        char c = in[i];
        switch (state_) {
        case State::SizeStart:
        case State::Size: {
            int v = HexValue(c);
            if (v >= 0) {
                // Example: "1a" gives 1, then 1 * 16 + 10 = 26 data bytes.
                if (++digits_ > kMaxSizeDigits)
                    return fail();
                remaining_ = remaining_ * 16 + static_cast<uint64_t>(v);
                state_ = State::Size;
            } else if (state_ == State::SizeStart) {
                return fail(); // a size line starts with a digit
            } else if (c == '\r') {
                state_ = State::SizeLf;
            } else if (c == ';' || c == ' ' || c == '\t') {
                state_ = State::Extension;
            } else {
                return fail();
            }
            // The CR only ends the line and is left out of the line limit.
            if (c != '\r' && ++lineBytes_ > kMaxChunkLineBytes)
                return fail();
            break;
        }
        case State::Extension:
            if (c == '\r')
                state_ = State::SizeLf;
            else if (c == '\n' || (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f)
                return fail();
            else if (++lineBytes_ > kMaxChunkLineBytes)
                return fail();
            break;
        case State::SizeLf:
            if (c != '\n')
                return fail();
            // remaining_ is kept as the chunk's data count, while the line counters start fresh
            // for the next size line.
            lineBytes_ = 0;
            digits_ = 0;
            // A size of 0 is the last chunk, so trailer lines follow instead of data.
            state_ = remaining_ == 0 ? State::TrailerStart : State::Data;
            break;
        case State::DataCr:
            if (c != '\r')
                return fail();
            state_ = State::DataLf;
            break;
        case State::DataLf:
            if (c != '\n')
                return fail();
            state_ = State::SizeStart;
            break;
        case State::TrailerStart:
        case State::Trailer:
            // The count runs across all trailer lines and the final empty line; CR bytes count, LF
            // bytes do not.
            if (++trailerBytes_ > kMaxChunkTrailerBytes)
                return fail();
            if (c == '\r') {
                // A CR at the start of a line marks the empty line that ends the body.
                state_ = state_ == State::TrailerStart ? State::FinalLf : State::TrailerLf;
            } else if (c == '\n' || (static_cast<unsigned char>(c) < 0x20 && c != '\t') ||
                       c == 0x7f) {
                return fail();
            } else {
                state_ = State::Trailer;
            }
            break;
        case State::TrailerLf:
            if (c != '\n')
                return fail();
            state_ = State::TrailerStart;
            break;
        case State::FinalLf:
            if (c != '\n')
                return fail();
            state_ = State::Done;
            break;
        default:
            break;
        }
        ++i;
    }
    *consumed = i;
    switch (state_) {
    case State::Data:
        return Status::Data;
    case State::Done:
        return Status::Done;
    case State::Error:
        return Status::Error;
    default:
        return Status::NeedMore;
    }
}

void ChunkedDecoder::ConsumeData(uint64_t n) {
    if (state_ != State::Data)
        return;
    // Clamped, so a caller reporting more bytes than are left cannot wrap remaining_ around.
    remaining_ = n >= remaining_ ? 0 : remaining_ - n;
    if (remaining_ == 0)
        state_ = State::DataCr;
}

ChunkedDecoder::Status ChunkedDecoder::Decode(const char* in, size_t n, char* out,
                                              size_t capacity, size_t* consumed,
                                              size_t* produced) {
    size_t used = 0;
    size_t written = 0;
    Status status = Status::NeedMore;
    for (;;) {
        size_t taken = 0;
        status = Step(in + used, n - used, &taken);
        used += taken;
        if (status != Status::Data)
            break;
        uint64_t want = DataRemaining();
        size_t room = capacity - written;
        size_t avail = n - used;
        // take is the smallest of the data left in the chunk, the room in the output and the input
        // left; the cast is safe because want < room bounds it by a size_t.
        size_t take = static_cast<size_t>(want < room ? want : room);
        if (take > avail)
            take = avail;
        if (take == 0)
            break; // output full or input used up, inside the data
        std::memcpy(out + written, in + used, take);
        written += take;
        used += take;
        ConsumeData(take);
    }
    *consumed = used;
    *produced = written;
    if (status == Status::Data && written < capacity)
        status = Status::NeedMore; // the input ended inside the data
    return status;
}

} // namespace kvhttp
