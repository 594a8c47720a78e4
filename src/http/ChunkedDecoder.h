// Decoder of the "chunked" transfer coding of HTTP/1.1 bodies. Pure and incremental: it keeps its
// own state between calls, so a body may arrive split at any byte.
//
// The framing ("1a2;ext=x\r\n" size lines, the CR LF after each chunk's data, the last chunk "0"
// and the trailer lines up to the empty line) is consumed by Step(); the chunk data between is
// left to the caller, who copies or receives DataRemaining() bytes and reports them with
// ConsumeData(). Decode() does both for a buffer, for callers that hold the whole input.
//
// Limits: a size line (digits, extensions and blanks, without its CR LF) of at most
// kMaxChunkLineBytes, a chunk size
// of at most 15 hexadecimal digits (below 2^60), trailers of at most kMaxChunkTrailerBytes. Lines
// end in CR LF. Anything else is malformed: the decoder stays in its error state.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kvhttp {

constexpr size_t kMaxChunkLineBytes = 4096;
constexpr size_t kMaxChunkTrailerBytes = 16384;

class ChunkedDecoder {
public:
    enum class Status {
        NeedMore, // every byte given was framing; more input is needed
        Data,     // chunk data follows: DataRemaining() bytes of it
        Done,     // the body ended (last chunk and trailers consumed)
        Error,    // malformed framing or a limit passed
    };

    void Reset() { *this = ChunkedDecoder(); }

    // Consumes framing bytes from in[0, n) until chunk data begins, the body ends, the input runs
    // out or an error is found. *consumed: bytes taken (never past the end of the body). In the
    // data state it takes nothing and answers Data.
    Status Step(const char* in, size_t n, size_t* consumed);

    // Chunk data still to come in the current chunk (0 outside the data state).
    uint64_t DataRemaining() const { return state_ == State::Data ? remaining_ : 0; }
    // The caller took n (<= DataRemaining()) data bytes.
    void ConsumeData(uint64_t n);

    // Decodes in[0, n) into out[0, capacity): framing is dropped, data copied. Stops when the
    // input is used up, the output is full, the body ended or an error was found. *consumed and
    // *produced report input taken and output written. Answers Done, Error, Data (output full
    // while data is pending) or NeedMore.
    Status Decode(const char* in, size_t n, char* out, size_t capacity, size_t* consumed,
                  size_t* produced);

    bool Finished() const { return state_ == State::Done; }
    bool Failed() const { return state_ == State::Error; }

private:
    enum class State {
        SizeStart,  // the first digit of a size line
        Size,       // more digits, or what ends them
        Extension,  // blanks and ";name=value" up to CR
        SizeLf,     // LF after the size line
        Data,       // chunk data
        DataCr,     // CR after the data
        DataLf,     // LF after the data
        TrailerStart, // a trailer line or the final empty line
        Trailer,    // the rest of a trailer line, up to CR
        TrailerLf,  // LF after a trailer line
        FinalLf,    // LF of the final empty line
        Done,
        Error,
    };

    State state_ = State::SizeStart;
    uint64_t remaining_ = 0; // size being read, then data left in the chunk
    size_t lineBytes_ = 0;   // bytes of the current size line
    size_t digits_ = 0;
    size_t trailerBytes_ = 0;
};

} // namespace kvhttp
