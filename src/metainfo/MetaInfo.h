// Torrent metainfo: a small bencode parser and the MetaInfo record it fills (name, piece length,
// total length of a single-file torrent, and the shape of a torrent it cannot describe). The whole
// element tree is kept; nothing beyond these fields is interpreted here.
//
// The parser is pure: bytes in, tree or error out, no I/O, never reads past the given length.
#pragma once

#include "KorvoDownloadManager.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

// Type codes of the parsed values.
enum metainfo_type : int { kMetaString = 0, kMetaInteger = 1, kMetaList = 2, kMetaDictionary = 3 };

// Base of the parsed values. Destroying an element destroys everything it owns, depth first (the
// depth is bounded by kMaxBencodeDepth, so the recursion is too).
class metainfo_element {
public:
    explicit metainfo_element(metainfo_type type) : type(type) {}
    virtual ~metainfo_element() = default;
    const metainfo_type type;
};

class metainfo_element_string : public metainfo_element {
public:
    metainfo_element_string() : metainfo_element(kMetaString) {}
    std::string value; // any bytes, not necessarily text
};

class metainfo_element_integer : public metainfo_element {
public:
    metainfo_element_integer() : metainfo_element(kMetaInteger) {}
    uint64_t value = 0; // the magnitude: a leading '-' is skipped
};

class metainfo_element_list : public metainfo_element {
public:
    metainfo_element_list() : metainfo_element(kMetaList) {}
    std::vector<std::unique_ptr<metainfo_element>> items;
};

class metainfo_element_dictionary : public metainfo_element {
public:
    metainfo_element_dictionary() : metainfo_element(kMetaDictionary) {}
    // Ordered by key; a key repeated in the input keeps its later value.
    std::map<std::string, std::unique_ptr<metainfo_element>> items;
    // The value of `key`, or null.
    const metainfo_element* Find(const std::string& key) const;
};

// Lists and dictionaries may nest this deep (the root counts as level 1). Deeper input is refused
// with PYR_INVALID_DDI, so a hostile file of nested "l" cannot exhaust the stack.
constexpr size_t kMaxBencodeDepth = 64;

// Parses one element at the start of `data`. On success *out holds it, *consumed (optional) the
// bytes it took, and PYR_OK is returned; bytes after the element are not looked at.
// PYR_INVALID_DDI for malformed input: the end reached inside an element, an unknown first byte, a
// dictionary key that is not a string, a string length of 2^63 or more, an integer or length
// whose digits overflow 64 bits, nesting deeper than kMaxBencodeDepth. PYR_OUT_OF_MEMORY when an
// allocation fails. Nothing is left in *out on failure.
PYRResult ParseBencodeElement(const uint8_t* data, size_t length,
                              std::unique_ptr<metainfo_element>* out, size_t* consumed = nullptr);

// What a parse found: no torrent at all, one this library describes (a single file with v1
// piece hashes), or a torrent it cannot describe, and why. A torrent is a dictionary whose "info"
// is a dictionary; a caller never takes one of the last three for anything but a torrent.
enum class TorrentShape {
    kNotATorrent,
    kSingleFile,
    kMultiFile,     // "files" in place of "length"
    kV2Only,        // a "file tree" (or "meta version" 2) and no v1 "pieces"
    kNoPieceLength, // no "piece length", or 0
    kIncomplete,    // another field missing or malformed ("name", "length")
};

class MetaInfo {
public:
    virtual ~MetaInfo() = default;

    // Parses a torrent file held in `data`. PYR_OK when the root element parses and its "info"
    // dictionary gives a non-empty "name" string and non-zero "piece length" and "length"
    // integers (a single-file torrent); PYR_INVALID_DDI for malformed input or missing fields;
    // PYR_OUT_OF_MEMORY. Replaces whatever an earlier parse left.
    PYRResult Parse(const void* data, size_t length);

    // What the last parse found (kSingleFile exactly when it returned PYR_OK).
    TorrentShape Shape() const { return shape_; }
    std::string Name() const { return name_; }
    uint64_t PieceLength() const { return pieceLength_; }
    uint64_t TotalLength() const { return totalLength_; }
    // The parsed tree (null before a successful parse of the root).
    const metainfo_element* Root() const { return root_.get(); }

private:
    std::unique_ptr<metainfo_element> root_;
    TorrentShape shape_ = TorrentShape::kNotATorrent;
    std::string name_;         // the torrent's "name" (8-bit, as stored)
    uint64_t pieceLength_ = 0; // "piece length"
    uint64_t totalLength_ = 0; // "length"
};
