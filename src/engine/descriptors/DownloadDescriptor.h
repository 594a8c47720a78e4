// Download descriptors: validating and resolving one (DescriptorSource.h makes it out of a
// source), opening the payload file, fetching the auxiliary file and applying preload data; and
// saving a job's descriptor with its ".ddr" bitmap.
//
// Sections and keys (all values UTF-8 text):
//   "header":               "fileType" ("DDI", any case), "version" (>= 1)
//   "ddi-1.0":              "src_uri", "out_filename", "ddp_filename", "ddr_filename",
//                           "totalSize", "chunkSize", "validBytes", "timestamp", "bCanSeek",
//                           "preloadSize", "preloadData", "dep_src", "dep_dst", "dep_complete",
//                           "companions_owned", "ddp_id", "ddr_id", "dep_id", "sourceRestarts"
//   "ddi-plugin-list-1.0":  instance name -> plug-in kind
//   "ddi-plugin-<name>":    options of that instance
//
// The pure steps (building, resolving, preload parsing) are free functions so they can be tested
// and fuzzed alone; DownloadDescriptor runs the whole open phase on the job's thread.
#pragma once

#include "KorvoDownloadManager.h"
#include "engine/descriptors/ChunkLayout.h"
#include "engine/descriptors/DescriptorSource.h"
#include "engine/descriptors/DescriptorStore.h"
#include "engine/descriptors/UrlFile.h"
#include "os/KorvoThread.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Inputs of the open phase, as the job holds them.
struct DescriptorOpenRequest {
    std::u16string source;            // the address the job was opened with
    std::u16string outputName;        // the caller's output name; empty keeps the descriptor's
    std::u16string downloadDirectory; // where the download's files land
    // The descriptor is the service's own record of this download (its restart): names are full
    // paths, used as they stand, and the keys only the service writes about its files and progress
    // count. From any other source those keys are dropped (ServiceOnlyKeys).
    bool absolutePaths = false;
    const KorvoOS::StopFlag* stop = nullptr; // the job's stop flag (may be null)
};

// What validating and resolving a descriptor gives.
struct ResolvedDescriptor {
    std::u16string source;      // the job's address, replaced by a non-empty "src_uri"
    std::u16string outFilename; // full paths
    std::u16string ddpFilename;
    std::u16string ddrFilename;
    ChunkLayout layout; // totalSize 0 while unknown
    uint64_t validBytes = 0;
    uint32_t preloadSize = 0; // "preloadSize" limited to totalSize
    bool complete = false;    // totalSize known and every byte valid: nothing to fetch
    // The named payload and ".ddr" belong to this download (validBytes above 0, or a descriptor
    // its job saved, "companions_owned"): they are resumed, never replaced by numbered names.
    bool ownFiles = false;
    std::u16string depSrc; // the auxiliary file's address ("" for none)
    std::u16string depDst; // where it is stored: its file name in the download directory
    bool depComplete = false;
    // The identity of the auxiliary file this download created ("dep_id"; "" when it made none,
    // or an older record saved none): only a file that still has it is ever deleted with it.
    std::string depId;
};

// Removes from `store` the keys that only the service writes about a download's files and
// progress ("validBytes", "companions_owned", "ddp_id", "ddr_id", "dep_complete", "dep_id",
// "sourceRestarts", "timestamp", "bCanSeek", and each plug-in's "validator"). A descriptor from
// anywhere but the service's own record starts a fresh download: whatever it says about files
// on disk would otherwise make the download resume, overwrite or delete a file of the user's.
void DropServiceKeys(DescriptorStore* store);

// Validates `store` and resolves its names against `request`, writing the resolved full paths
// back into the three name keys (and the output-name override into all three). No I/O.
// Without request.absolutePaths the service's own keys are dropped first (DropServiceKeys).
// PYR_INVALID_DDI for: a header whose "fileType" is not "ddi" (any case) or whose version is below
// 1; an out, ddp or ddr name that is empty or whose file-name part is "." or ".."; a chunk size of
// 0 or one that makes the bitmap too large; validBytes above a known totalSize; a name that is not
// UTF-8 text.
PYRResult ResolveDescriptor(DescriptorStore* store, const DescriptorOpenRequest& request,
                            ResolvedDescriptor* out);

// Parses "preloadData": hexadecimal numbers (an optional "0x" prefix) separated by white space,
// keeping the low 8 bits of each, and takes the first `count` bytes. PYR_INVALID_DDI when a token
// is not a hexadecimal number or fewer than `count` numbers are given; PYR_OUT_OF_MEMORY.
PYRResult ParsePreloadData(std::string_view text, uint32_t count, std::vector<uint8_t>* out);

// The job's view of its download at save time.
struct DescriptorSaveState {
    // The job has a bitmap to save (it is open, or failed holding part of its file); otherwise
    // the store is saved as it stands.
    bool open = false;
    ChunkLayout layout;
    uint64_t validBytes = 0;
    bool canSeek = false;
    std::u16string source, outFilename, ddpFilename, ddrFilename;
    const uint8_t* bitmap = nullptr; // layout.BitmapBytes() bytes (the head of the resume block)
    UrlFile* ddrFile = nullptr;      // the open ".ddr" file
    std::string payloadId;           // UrlFileIdentity of the payload ("" unknown)
};

// Saves a job's descriptor to `path`: for an open job the bitmap is first written to the ".ddr"
// file at offset 0 (PYR_FAIL and nothing else saved when that fails), then the sizes, timestamp,
// seekability and names are refreshed in `store`, then the store is saved.
PYRResult SaveJobDescriptor(DescriptorStore* store, const DescriptorSaveState& state,
                            const std::u16string& path);
// The same without the file: the bitmap goes to the ".ddr" and the keys of `store` are refreshed.
PYRResult UpdateJobDescriptor(DescriptorStore* store, const DescriptorSaveState& state);

// A download whose payload was renamed to its output after its descriptor was last saved: the
// ".ddp" the descriptor names is gone, its ".ddr" claims every chunk, and the output name or one
// of its numbered forms (up to 100) is a file of the total size that is the saved payload itself
// ("ddp_id"). True with that file's path in *output. Names are taken as they stand (full paths).
bool FindRenamedOutput(const DescriptorStore& store, std::u16string* output);

// The open phase of a download job, from source to a payload file ready for plug-ins.
class DownloadDescriptor {
public:
    // Reads the source, builds, validates and resolves the descriptor, and, unless the download
    // is complete, opens the payload file (new under the unique-name rule when validBytes is 0,
    // else the existing one), fetches the auxiliary file and writes the preload data. PYR_OK, or
    // the code of the step that failed (nothing of a failed open is saved).
    PYRResult Open(const DescriptorOpenRequest& request);
    // Why the last Open refused a torrent source (a PYR_CAUSE_TORRENT_ number; Open returned
    // PYR_PLUGIN_ERROR), else 0.
    int32_t Cause() const { return cause_; }

    DescriptorStore& Store() { return store_; }
    const ResolvedDescriptor& Resolved() const { return resolved_; }
    // The payload file, open after a successful Open of an incomplete download (position 0).
    UrlFile& Payload() { return payload_; }
    // The preload bytes written into the payload (counted into validBytes only when the
    // download had none yet, so a resumed download never counts them twice).
    const std::vector<uint8_t>& PreloadBytes() const { return preload_; }

private:
    // Checks what the descriptor claims against the files on disk: a complete download whose
    // output is missing or of another size, and a partial one whose payload is missing, start
    // afresh (their ".ddr" deleted first); a payload missing because it was renamed to a
    // complete output after the last save makes the download complete.
    // A finished download whose output name holds a file that is not its own payload renamed,
    // and a partial one whose payload name holds another file, take names of their own.
    PYRResult CheckFilesOnDisk();
    PYRResult StartAfresh();
    void LeaveNamesToOthers();
    bool AdoptRenamedOutput();
    // Whether the file under the ".ddr" name is the one this download saved ("ddr_id").
    bool OwnsBitmapFile() const;
    PYRResult OpenPayload();
    // Stores the open payload's identity as "ddp_id".
    void RecordPayloadIdentity();
    // Whether the auxiliary file a restored record names is still the one its download stored.
    bool AuxiliaryFileStillOwn() const;
    PYRResult FetchAuxiliaryFile(const DescriptorOpenRequest& request);
    PYRResult ApplyPreload();

    DescriptorStore store_;
    ResolvedDescriptor resolved_;
    UrlFile payload_;
    std::vector<uint8_t> preload_;
    int32_t cause_ = 0;
};
