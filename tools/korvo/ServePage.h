// The page of `korvo serve`: its files (HTML, CSS, script), built into the program from
// tools/korvo/page/, and how they are answered.
#pragma once

#include <cstddef>
#include <string>

struct MHD_Connection;

namespace korvo::cli::serve {

struct PageFile {
    const char* path; // "/index.html", "/page.js", ...
    const char* type; // its Content-Type
    const unsigned char* data;
    size_t size;
};

// The files, in the generated PageFiles.cpp.
extern const PageFile kPageFiles[];
extern const size_t kPageFileCount;

// The file served at `path` ("/" is "/index.html"); null for any other path.
const PageFile* FindPageFile(const std::string& path);
// Queues the answer with `file`. In the HTML, "%QUERY%" becomes "?token=TOKEN" when a token is
// set (so the files the page loads carry it), else nothing. Nonzero when queued.
int AnswerPage(MHD_Connection* connection, const PageFile& file, const std::string& token);

} // namespace korvo::cli::serve
