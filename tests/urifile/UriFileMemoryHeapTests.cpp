// After its open, the in-memory kind takes nothing from the general heap: reads, seeks and range
// requests run in its own region. This program counts the operator new calls made on the test's
// thread while a window is open.
#include "HttpFixtureServer.h"
#include "UriFileTestSupport.h"
#include "urifile/UriFileFactory.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <new>
#include <string>
#include <vector>

namespace {
// Both are thread_local, so allocations on the server's own threads never reach the counter.
thread_local bool g_counting = false;
thread_local size_t g_allocations = 0;
} // namespace

// This replaces the global operator new and counts calls only while g_counting is set on this
// thread. A zero-byte request asks malloc for 1 byte, so each call returns a distinct non-null
// pointer or throws.
void* operator new(size_t bytes) {
    if (g_counting)
        ++g_allocations;
    if (void* p = std::malloc(bytes ? bytes : 1))
        return p;
    throw std::bad_alloc();
}
// The array form forwards to the scalar one, so each allocation is counted once.
void* operator new[](size_t bytes) {
    return operator new(bytes);
}
// The nothrow form counts the same way but returns null on failure instead of throwing.
void* operator new(size_t bytes, const std::nothrow_t&) noexcept {
    if (g_counting)
        ++g_allocations;
    return std::malloc(bytes ? bytes : 1);
}
void* operator new[](size_t bytes, const std::nothrow_t& tag) noexcept {
    return operator new(bytes, tag);
}
// Every replaced new takes memory from malloc, so every delete form is replaced to hand it back
// with free.
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, size_t) noexcept {
    std::free(p);
}

using namespace korvo::test;

namespace {

// A 3 MiB resource is served over HTTP. After the open, reads, seeks, range requests,
// missing-range queries, abort and cancel must make no counted allocation on this thread.
TEST(MemoryFileHeap, NothingIsAllocatedAfterOpen) {
    const std::string body = TestBytes(3 * 1048576, 21);
    HttpFixtureServer server(
        [&body](const FixtureRequest& r) { return HttpFixtureServer::ServeResource(r, body); });
    ASSERT_TRUE(server.Start());
    std::u16string uri = Wide(server.Url("/heap.bin"));
    UriFileParams params;
    params.uri = uri.c_str();
    params.userAgent = u"HeapCounter/1";
    IUriFile* f = nullptr;
    // The open and the read buffer come before counting starts, so what they allocate is not
    // counted.
    ASSERT_EQ(UF_OK, CreateUriFile(params, nullptr, nullptr, &f));

    std::vector<char> buffer(200000);
    size_t mismatches = 0;
    // The counter is reset before it is switched on, so only calls inside the window count.
    g_allocations = 0;
    g_counting = true;
    uint64_t size = 0, position = 0, offset = 0, length = 0;
    f->GetInfo(UF_INFO_TOTAL_SIZE, &size);
    f->RequestRange(1048576, 1048576, 0);
    // Each offset plus the 200000-byte read stays within the 3145728-byte body, so each read is
    // expected to be full and to match.
    for (uint64_t at : {uint64_t(0), uint64_t(2500000), uint64_t(70000), uint64_t(1048576)}) {
        uint32_t got = static_cast<uint32_t>(buffer.size());
        if (f->ReadAt(at, buffer.data(), &got, true) != UF_OK ||
            body.compare(at, got, buffer.data(), got) != 0)
            ++mismatches;
        offset = at;
        length = 500000;
        // The returned range is not checked. The call is only made so that its allocations would
        // be counted.
        f->FindMissingRange(&offset, &length);
    }
    f->Seek(1000, SEEK_BACK_FROM_END);
    f->Tell(&position);
    uint32_t got = 1000;
    if (f->Read(buffer.data(), &got, true) != UF_OK)
        ++mismatches;
    f->Abort();
    f->ClearAbort();
    f->CancelRequests();
    // Counting stops before any EXPECT runs, because gtest may allocate while checking or
    // reporting.
    g_counting = false;

    EXPECT_EQ(0u, g_allocations);
    EXPECT_EQ(0u, mismatches);
    EXPECT_EQ(body.size(), size);
    EXPECT_EQ(body.size() - 1000, position);

    // The counter does see allocations: the server name is handed out in a new string.
    std::u16string name;
    g_allocations = 0;
    g_counting = true;
    // A nonzero count here shows the counter is live, so the zero above means no allocation
    // happened rather than a counter that never counted.
    f->GetServerName(&name);
    g_counting = false;
    EXPECT_LT(0u, g_allocations);
    ReleaseUriFile(f, false);
}

} // namespace
