// The byte transport under one HTTP connection: plain TCP, or TLS over it (OpenSSL 3).
//
// Everything is non-blocking and keeps the engine's poll design: every call answers 0 (done),
// 2 (would block) or 1 (failed), like the socket calls, and WaitFor tells what the socket must be
// polled for next. TLS may need to write while the connection reads (and the reverse); WaitFor
// answers for the direction TLS last asked for. Bytes TLS already decrypted (Buffered) are never
// waited for: the owner reads them before it polls.
//
// TLS: one client context per process (TlsClientContext) with peer verification against the
// system trust store (OpenSSL's default paths, so SSL_CERT_FILE / SSL_CERT_DIR apply), TLS 1.2 at
// least, host name check with SNI, or the address check without SNI for an IP literal. Sessions
// are kept per host and port and offered by the next connection to the same place. A failed
// verification is UF_TLS_VERIFY_FAILED, any other failed handshake UF_TLS_FAILED; ErrorText()
// names the host and the reason. A TLS stream that ends without close_notify reads as a failure
// (Truncated()), never as a clean end.
#pragma once

#include "http/ConnectionSocket.h"
#include "http/ProxyConfig.h"
#include "http/UriFileResult.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace kvhttp {

// The process's TLS client context (made at the first call; null when OpenSSL cannot make one).
SSL_CTX* TlsClientContext();

// Completed client handshakes of this process: how many resumed a session, and how many
// offered one (the server may still choose a full handshake).
struct TlsHandshakeCounts {
    uint64_t total = 0;
    uint64_t resumed = 0;
    uint64_t offered = 0;
};
TlsHandshakeCounts TlsHandshakes();

class ConnTransport {
public:
    static constexpr size_t kErrorTextBytes = 256;

    ConnTransport() = default;
    ~ConnTransport() { Close(); }
    ConnTransport(const ConnTransport&) = delete;
    ConnTransport& operator=(const ConnTransport&) = delete;

    // Starts a connection to host:port (TLS when `tls`). 0 open, 2 in progress (call Continue
    // when WaitFor's readiness comes), 1 failed.
    int Open(const char* host, uint16_t port, bool tls);
    // TLS to host:port through an HTTP proxy: TCP to the proxy, "CONNECT host:port" (the name
    // goes to the proxy unresolved; `proxyUser` "name:pass" with "%XX" escapes, for its Basic
    // authorization), the answer head (at most kMaxConnectAnswerBytes), then the TLS handshake
    // with host as the peer. A 407 is UF_PROXY_AUTH_REQUIRED, any other refusal or a malformed
    // answer UF_PROXY_FAILED.
    int OpenTunnel(const char* proxyHost, uint16_t proxyPort, std::string_view proxyUser,
                   const char* host, uint16_t port);
    // Advances an open in progress: the TCP connect, then the TLS handshake. 0 open, 2 not yet,
    // 1 failed (Error() says whether it was the TLS layer: not worth retrying).
    int Continue();
    int Send(const void* data, size_t* length);
    // *length 0 with 0: the peer closed cleanly.
    int Receive(void* data, size_t* length);
    void Close();

    bool IsOpen() const { return fd_ >= 0; }
    int Socket() const { return fd_; }
    // Fills `wait` with the socket and the direction(s) to poll for. `read`/`write`: what the
    // connection itself wants; TLS may turn them around.
    void WaitFor(ConnWait* wait, bool read, bool write) const;
    // Decrypted bytes held inside TLS: readable without waiting.
    bool Buffered() const;
    // The last failure of the TLS layer (UF_OK for none or a plain TCP failure).
    UFResult Error() const { return error_; }
    const char* ErrorText() const { return errorText_; }
    // The TLS stream ended without close_notify.
    bool Truncated() const { return truncated_; }
    // The host and port the socket goes to (the proxy's for plain http through one).
    const char* PeerHost() const { return host_; }
    uint16_t PeerPort() const { return port_; }

private:
    bool Prepare(const char* host, uint16_t port, bool tls);
    int Connect(const char* host, uint16_t port);
    int Handshake();
    int Tunnel();                           // the CONNECT exchange: 0 done, 2 not yet, 1 failed
    int TlsResult(int ret, size_t* length); // maps an SSL_read/SSL_write result
    void SetError(UFResult code, const char* what, const char* reason);

    int fd_ = -1;
    SSL* ssl_ = nullptr;
    bool tcpConnected_ = false;
    bool handshaken_ = false;
    bool wantRead_ = false; // TLS's last wish, for WaitFor
    bool wantWrite_ = false;
    bool truncated_ = false;
    bool offered_ = false; // a kept session was offered in the handshake
    // CONNECT through a proxy: 0 none or done, 1 sending the request, 2 reading the answer.
    int tunnelStep_ = 0;
    size_t tunnelUsed_ = 0;  // request bytes sent (step 1) or answer bytes held (step 2)
    size_t tunnelTotal_ = 0; // request length
    char tunnel_[kMaxConnectAnswerBytes] = {};
    char proxy_[280] = {}; // "host:port" of the proxy, for messages
    uint16_t port_ = 0;
    UFResult error_ = UF_OK;
    char host_[512] = {};
    char errorText_[kErrorTextBytes] = {};
};

} // namespace kvhttp
