/*
 * Turns bencoded bytes into a tree of owned elements and reads a torrent's basic fields from it.
 * BencodeReader walks the buffer with one cursor that all its methods share. Element dispatches on
 * the first byte, List and Dictionary call back into Element for each item, and each method leaves
 * the cursor just past what it read. MetaInfo::Parse builds the tree, picks the "info" dictionary,
 * copies three fields and lets ShapeOf classify the result.
 */
#include "metainfo/MetaInfo.h"

#include <new>

namespace {

class BencodeReader {
public:
    BencodeReader(const uint8_t* data, size_t length) : data_(data), end_(length) {}

    size_t Position() const { return pos_; }

    // Reads one element at the cursor and leaves the cursor after it. `depth` counts the
    // containers already open around it.
    PYRResult Element(size_t depth, std::unique_ptr<metainfo_element>* out) {
        if (pos_ >= end_) {
            return PYR_INVALID_DDI;
        }
        const uint8_t c = data_[pos_];
        if (c == 'i') {
            ++pos_;
            return Integer(out);
        }
        if (c == 'l' || c == 'd') {
            // The root container arrives with depth 0 and opens level 1, so 64 nested lists are
            // accepted and the 65th "l" is refused before any recursion.
            if (depth + 1 > kMaxBencodeDepth) {
                return PYR_INVALID_DDI;
            }
            ++pos_;
            return c == 'l' ? List(depth + 1, out) : Dictionary(depth + 1, out);
        }
        if (c >= '0' && c <= '9') {
            // The string object is built before the call and handed to *out only on success, so a
            // failure leaves *out untouched.
            auto s = std::make_unique<metainfo_element_string>();
            PYRResult r = String(&s->value);
            if (r == PYR_OK) {
                *out = std::move(s);
            }
            return r;
        }
        return PYR_INVALID_DDI;
    }

private:
    // Decimal digits at the cursor into *value; no digits give 0. Digits that overflow 64 bits
    // are malformed input rather than a silently wrapped number.
    bool Digits(uint64_t* value) {
        uint64_t v = 0;
        while (pos_ < end_ && data_[pos_] >= '0' && data_[pos_] <= '9') {
            const uint64_t digit = data_[pos_] - '0';
            // The test runs before multiplying. With v = 1844674407370955161 and digit 6,
            // (2^64-1-6)/10 = 1844674407370955160 < v, so the digit is rejected instead of
            // wrapping; digit 5 still fits.
            if (v > (UINT64_MAX - digit) / 10) {
                return false;
            }
            v = v * 10 + digit;
            ++pos_;
        }
        *value = v;
        return true;
    }

    PYRResult String(std::string* out) {
        uint64_t n = 0;
        if (!Digits(&n) || n >= (uint64_t{1} << 63)) {
            return PYR_INVALID_DDI;
        }
        if (pos_ >= end_ || data_[pos_] != ':') {
            return PYR_INVALID_DDI;
        }
        ++pos_;
        // The length is compared against the bytes left after the colon rather than added to pos_,
        // so no sum can overflow. "4:spa" has 3 bytes left and is refused.
        if (n > end_ - pos_) {
            return PYR_INVALID_DDI; // runs past the end of the buffer
        }
        out->assign(reinterpret_cast<const char*>(data_ + pos_), static_cast<size_t>(n));
        pos_ += static_cast<size_t>(n);
        return PYR_OK;
    }

    PYRResult Integer(std::unique_ptr<metainfo_element>* out) {
        // Only the sign is dropped, so "i-5e" and "i5e" both give 5.
        if (pos_ < end_ && data_[pos_] == '-') {
            ++pos_; // the value is the magnitude
        }
        auto e = std::make_unique<metainfo_element_integer>();
        if (!Digits(&e->value) || pos_ >= end_ || data_[pos_] != 'e') {
            return PYR_INVALID_DDI;
        }
        ++pos_;
        *out = std::move(e);
        return PYR_OK;
    }

    // Steps over the "e" that closes a list or dictionary: 1 when it was there, 0 when another
    // element follows, -1 at the end of the buffer.
    int CloseContainer() {
        if (pos_ >= end_) {
            return -1;
        }
        if (data_[pos_] == 'e') {
            ++pos_;
            return 1;
        }
        return 0;
    }

    PYRResult List(size_t depth, std::unique_ptr<metainfo_element>* out) {
        auto list = std::make_unique<metainfo_element_list>();
        // CloseContainer both detects and consumes the closing "e"; -1 means the buffer ended with
        // the list still open.
        for (int closed; (closed = CloseContainer()) != 1;) {
            if (closed < 0) {
                return PYR_INVALID_DDI;
            }
            std::unique_ptr<metainfo_element> item;
            PYRResult r = Element(depth, &item);
            if (r != PYR_OK) {
                return r;
            }
            list->items.push_back(std::move(item));
        }
        *out = std::move(list);
        return PYR_OK;
    }

    PYRResult Dictionary(size_t depth, std::unique_ptr<metainfo_element>* out) {
        auto dict = std::make_unique<metainfo_element_dictionary>();
        for (int closed; (closed = CloseContainer()) != 1;) {
            // When CloseContainer returned 0, pos_ is in range, so the byte can be read to require
            // a digit, the only way a string begins.
            if (closed < 0 || data_[pos_] < '0' || data_[pos_] > '9') {
                return PYR_INVALID_DDI; // the end of the buffer, or a key that is not a string
            }
            std::string key;
            PYRResult r = String(&key);
            if (r != PYR_OK) {
                return r;
            }
            std::unique_ptr<metainfo_element> value;
            r = Element(depth, &value);
            if (r != PYR_OK) {
                return r;
            }
            dict->items[std::move(key)] = std::move(value); // a repeated key keeps the later value
        }
        *out = std::move(dict);
        return PYR_OK;
    }

    const uint8_t* data_;
    size_t end_;
    size_t pos_ = 0;
};

} // namespace

const metainfo_element* metainfo_element_dictionary::Find(const std::string& key) const {
    auto it = items.find(key);
    // Returns a borrowed pointer owned by the dictionary; it stays valid only while the tree does.
    return it == items.end() ? nullptr : it->second.get();
}

PYRResult ParseBencodeElement(const uint8_t* data, size_t length,
                              std::unique_ptr<metainfo_element>* out, size_t* consumed) {
    // A null buffer is accepted only with length 0, which then fails as malformed input at the
    // first read.
    if (out == nullptr || (data == nullptr && length != 0)) {
        return PYR_INVALID_PARAM;
    }
    out->reset();
    try {
        BencodeReader reader(data, length);
        std::unique_ptr<metainfo_element> root;
        PYRResult r = reader.Element(0, &root);
        if (r != PYR_OK) {
            return r;
        }
        *out = std::move(root);
        if (consumed != nullptr) {
            *consumed = reader.Position();
        }
        return PYR_OK;
    } catch (const std::bad_alloc&) {
        return PYR_OUT_OF_MEMORY;
    }
}

namespace {

// The shape of a torrent whose "info" dictionary is `dict`, from the fields Parse took.
TorrentShape ShapeOf(const metainfo_element_dictionary& dict, const std::string& name,
                     uint64_t pieceLength, uint64_t totalLength) {
    // The checks run in order and the first match wins: a "files" entry with no usable "length"
    // counts as multi-file even if it also lacks pieces or piece length.
    if (dict.Find("files") != nullptr && totalLength == 0) {
        return TorrentShape::kMultiFile;
    }
    const metainfo_element* pieces = dict.Find("pieces");
    const metainfo_element* version = dict.Find("meta version");
    // A v2 marker alone is not enough; a torrent that also has a v1 "pieces" string falls through
    // to the single-file checks.
    const bool v2 = dict.Find("file tree") != nullptr ||
                    (version != nullptr && version->type == kMetaInteger &&
                     static_cast<const metainfo_element_integer*>(version)->value == 2);
    if (v2 && (pieces == nullptr || pieces->type != kMetaString)) {
        return TorrentShape::kV2Only;
    }
    if (pieceLength == 0) {
        return TorrentShape::kNoPieceLength;
    }
    return name.empty() || totalLength == 0 ? TorrentShape::kIncomplete : TorrentShape::kSingleFile;
}

} // namespace

PYRResult MetaInfo::Parse(const void* data, size_t length) {
    // Every field is reset before parsing, so a failed parse never leaves values from an earlier
    // one.
    root_.reset();
    shape_ = TorrentShape::kNotATorrent;
    name_.clear();
    pieceLength_ = 0;
    totalLength_ = 0;
    PYRResult r = ParseBencodeElement(static_cast<const uint8_t*>(data), length, &root_);
    if (r != PYR_OK) {
        return r;
    }
    const metainfo_element* info = nullptr;
    // A root that is not a dictionary, or an "info" of another type, leaves shape_ as
    // kNotATorrent.
    if (root_->type == kMetaDictionary) {
        info = static_cast<const metainfo_element_dictionary*>(root_.get())->Find("info");
    }
    if (info != nullptr && info->type == kMetaDictionary) {
        const auto* dict = static_cast<const metainfo_element_dictionary*>(info);
        // Only the name copy is guarded. A bad_alloc there returns PYR_OUT_OF_MEMORY with root_
        // still holding the tree.
        try {
            if (const metainfo_element* e = dict->Find("name"); e && e->type == kMetaString) {
                name_ = static_cast<const metainfo_element_string*>(e)->value;
            }
        } catch (const std::bad_alloc&) {
            return PYR_OUT_OF_MEMORY;
        }
        if (const metainfo_element* e = dict->Find("piece length"); e && e->type == kMetaInteger) {
            pieceLength_ = static_cast<const metainfo_element_integer*>(e)->value;
        }
        if (const metainfo_element* e = dict->Find("length"); e && e->type == kMetaInteger) {
            totalLength_ = static_cast<const metainfo_element_integer*>(e)->value;
        }
        shape_ = ShapeOf(*dict, name_, pieceLength_, totalLength_);
    }
    // Any shape but kSingleFile reports PYR_INVALID_DDI while keeping the tree and whatever fields
    // were read, so callers can still inspect Shape() and Root().
    return shape_ == TorrentShape::kSingleFile ? PYR_OK : PYR_INVALID_DDI;
}
