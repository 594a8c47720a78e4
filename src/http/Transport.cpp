#include "http/Transport.h"

#include "http/TlsTrust.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <string>
#include <sys/socket.h>

namespace kvhttp {

namespace {

// Sessions offered again to the same host and port. A TLS 1.3 ticket is meant for one
// resumption: each connection takes a ticket of its own out of the table (servers refuse a ticket
// used before), and every connection adds the tickets it receives. At most kTicketsPerPlace per
// host and port, kSessionSlots in all; the oldest goes first.
constexpr size_t kSessionSlots = 64;
constexpr size_t kTicketsPerPlace = 8;
struct SessionSlot {
    std::string key;
    SSL_SESSION* session = nullptr;
    uint64_t added = 0;
};
std::mutex gSessionLock;
SessionSlot gSessions[kSessionSlots];
uint64_t gSessionClock = 0;
int gTransportIndex = -1; // ex-data index of the SSL's session key ("host:port")
std::atomic<uint64_t> gHandshakes{0};
std::atomic<uint64_t> gResumed{0};
std::atomic<uint64_t> gOffered{0};

std::string SessionKey(const char* host, uint16_t port) {
    return std::string(host) + ":" + std::to_string(port);
}

// Keeps a new session for its host and port (the callback owns the reference it returns 1 for).
int OnNewSession(SSL* ssl, SSL_SESSION* session) {
    const auto* key = static_cast<const std::string*>(SSL_get_ex_data(ssl, gTransportIndex));
    if (key == nullptr || SSL_SESSION_is_resumable(session) != 1) {
        return 0;
    }
    std::lock_guard<std::mutex> hold(gSessionLock);
    SessionSlot* oldest = nullptr;     // over the whole table (a free slot first)
    SessionSlot* oldestHere = nullptr; // of this host and port
    size_t here = 0;
    for (SessionSlot& s : gSessions) {
        if (s.session == nullptr) {
            if (oldest == nullptr || oldest->session != nullptr) {
                oldest = &s;
            }
            continue;
        }
        if (s.key == *key) {
            ++here;
            if (oldestHere == nullptr || s.added < oldestHere->added) {
                oldestHere = &s;
            }
        }
        if (oldest == nullptr || (oldest->session != nullptr && s.added < oldest->added)) {
            oldest = &s;
        }
    }
    SessionSlot* slot = here >= kTicketsPerPlace ? oldestHere : oldest;
    if (slot->session != nullptr) {
        SSL_SESSION_free(slot->session);
    }
    slot->key = *key;
    slot->session = session;
    slot->added = ++gSessionClock;
    return 1;
}

// The newest session kept for `key`, taken out of the table (the caller owns it), or null.
SSL_SESSION* FindSession(const std::string& key) {
    std::lock_guard<std::mutex> hold(gSessionLock);
    SessionSlot* newest = nullptr;
    for (SessionSlot& s : gSessions) {
        if (s.session != nullptr && s.key == key &&
            (newest == nullptr || s.added > newest->added)) {
            newest = &s;
        }
    }
    if (newest == nullptr) {
        return nullptr;
    }
    SSL_SESSION* session = newest->session;
    newest->session = nullptr;
    newest->key.clear();
    return session;
}

// A socket BIO whose writes never raise SIGPIPE (a peer that resets must not kill the process).
int BioWrite(BIO* bio, const char* data, int length) {
    const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
    BIO_clear_retry_flags(bio);
    const ssize_t n = ::send(fd, data, static_cast<size_t>(length), MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        BIO_set_retry_write(bio);
    }
    return static_cast<int>(n);
}

int BioRead(BIO* bio, char* data, int length) {
    const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
    BIO_clear_retry_flags(bio);
    const ssize_t n = ::recv(fd, data, static_cast<size_t>(length), 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        BIO_set_retry_read(bio);
    }
    return static_cast<int>(n);
}

long BioControl(BIO*, int command, long, void*) {
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int BioCreate(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

BIO_METHOD* gSocketMethod = nullptr;
SSL_CTX* gContext = nullptr;
std::once_flag gContextOnce;

void MakeContext() {
    gTransportIndex = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    gSocketMethod = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "korvo socket");
    if (gSocketMethod == nullptr || gTransportIndex < 0 ||
        BIO_meth_set_write(gSocketMethod, &BioWrite) != 1 ||
        BIO_meth_set_read(gSocketMethod, &BioRead) != 1 ||
        BIO_meth_set_ctrl(gSocketMethod, &BioControl) != 1 ||
        BIO_meth_set_create(gSocketMethod, &BioCreate) != 1) {
        return;
    }
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) {
        return;
    }
    // The system trust store, through OpenSSL's default paths and its SSL_CERT_FILE /
    // SSL_CERT_DIR variables (the certificate file loaded only when needed).
    if (!UseDefaultTrust(ctx) || SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
        SSL_CTX_free(ctx);
        return;
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx, &OnNewSession);
    gContext = ctx;
}

bool IsAddressLiteral(const char* host) {
    unsigned char address[16];
    return inet_pton(AF_INET, host, address) == 1 || inet_pton(AF_INET6, host, address) == 1;
}

} // namespace

TlsHandshakeCounts TlsHandshakes() {
    return {gHandshakes.load(), gResumed.load(), gOffered.load()};
}

SSL_CTX* TlsClientContext() {
    std::call_once(gContextOnce, &MakeContext);
    return gContext;
}

void ConnTransport::SetError(UFResult code, const char* what, const char* reason) {
    error_ = code;
    std::snprintf(errorText_, sizeof(errorText_), "%.40s %.120s:%u: %.80s", what, host_,
                  static_cast<unsigned>(port_), reason);
}

// Forgets the last connection and, for TLS, makes the session object that checks `host`.
bool ConnTransport::Prepare(const char* host, uint16_t port, bool tls) {
    Close();
    error_ = UF_OK;
    errorText_[0] = '\0';
    truncated_ = false;
    offered_ = false;
    port_ = port;
    std::snprintf(host_, sizeof(host_), "%s", host);
    if (!tls) {
        return true;
    }
    SSL_CTX* ctx = TlsClientContext();
    if (ctx == nullptr) {
        SetError(UF_TLS_FAILED, "TLS with", "no TLS context");
        return false;
    }
    ssl_ = SSL_new(ctx);
    if (ssl_ == nullptr) {
        SetError(UF_TLS_FAILED, "TLS with", "out of memory");
        return false;
    }
    SSL_set_connect_state(ssl_);
    bool ok = true;
    if (IsAddressLiteral(host)) {
        // An address is checked against the certificate's IP entries, and is no server name.
        ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host) == 1;
    } else {
        SSL_set_hostflags(ssl_, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        ok = SSL_set1_host(ssl_, host) == 1 && SSL_set_tlsext_host_name(ssl_, host) == 1;
    }
    if (!ok) {
        SetError(UF_TLS_FAILED, "TLS with", "the host name cannot be checked");
        Close();
    }
    return ok;
}

int ConnTransport::Connect(const char* host, uint16_t port) {
    const int r = ConnSocketOpenAndConnect(host, port, &fd_);
    if (r == 1) {
        Close();
        return 1;
    }
    return r == 0 ? Continue() : 2;
}

int ConnTransport::Open(const char* host, uint16_t port, bool tls) {
    if (!Prepare(host, port, tls)) {
        return 1;
    }
    return Connect(host, port);
}

int ConnTransport::OpenTunnel(const char* proxyHost, uint16_t proxyPort, std::string_view proxyUser,
                              const char* host, uint16_t port) {
    // The TLS side is made for the origin (its name is checked); the socket goes to the proxy,
    // which alone resolves the origin's name.
    if (!Prepare(host, port, true)) {
        return 1;
    }
    std::snprintf(proxy_, sizeof(proxy_), "%.200s:%u", proxyHost, static_cast<unsigned>(proxyPort));
    size_t written = 0;
    if (BuildConnectRequest(host, port, proxyUser, tunnel_, sizeof(tunnel_), &written) != UF_OK) {
        SetError(UF_PROXY_FAILED, "CONNECT to", "the proxy request does not fit");
        Close();
        return 1;
    }
    tunnelStep_ = 1;
    tunnelUsed_ = 0;
    tunnelTotal_ = written;
    return Connect(proxyHost, proxyPort);
}

int ConnTransport::Tunnel() {
    if (tunnelStep_ == 1) {
        while (tunnelUsed_ < tunnelTotal_) {
            size_t n = tunnelTotal_ - tunnelUsed_;
            const int r = ConnSocketSend(fd_, tunnel_ + tunnelUsed_, &n);
            if (r == 2) {
                return 2;
            }
            if (r != 0) {
                return 1; // a proxy that could not be reached is retried like any server
            }
            tunnelUsed_ += n;
        }
        tunnelStep_ = 2;
        tunnelUsed_ = 0;
    }
    for (;;) {
        size_t n = sizeof(tunnel_) - tunnelUsed_;
        if (n == 0) {
            SetError(UF_PROXY_FAILED, "CONNECT to", "the proxy's answer is too long");
            return 1;
        }
        const int r = ConnSocketReceive(fd_, tunnel_ + tunnelUsed_, &n);
        if (r == 2) {
            return 2;
        }
        if (r != 0 || n == 0) {
            SetError(UF_PROXY_FAILED, "CONNECT to", "the proxy closed the connection");
            return 1;
        }
        tunnelUsed_ += n;
        int status = 0;
        size_t head = 0;
        const UFResult parsed = ParseConnectAnswer(tunnel_, tunnelUsed_, &status, &head);
        if (parsed == UF_PENDING) {
            continue;
        }
        char reason[96];
        if (parsed != UF_OK) {
            SetError(UF_PROXY_FAILED, "CONNECT to", "malformed answer from the proxy");
            return 1;
        }
        if (status == 407) {
            std::snprintf(reason, sizeof(reason), "proxy %.60s asks for credentials (407)", proxy_);
            SetError(UF_PROXY_AUTH_REQUIRED, "CONNECT to", reason);
            return 1;
        }
        if (status < 200 || status > 299 || head != tunnelUsed_) {
            // The server speaks only after the client's hello: bytes after the head are wrong.
            std::snprintf(reason, sizeof(reason), "proxy %.60s answered %d", proxy_, status);
            SetError(UF_PROXY_FAILED, "CONNECT to", reason);
            return 1;
        }
        tunnelStep_ = 0;
        return 0;
    }
}

int ConnTransport::Continue() {
    if (fd_ < 0) {
        return 1;
    }
    if (!tcpConnected_) {
        bool writable = false;
        if (ConnSocketWritable(fd_, &writable) == 1) {
            return 1;
        }
        if (!writable) {
            return 2;
        }
        tcpConnected_ = true;
    }
    if (tunnelStep_ != 0) {
        const int r = Tunnel();
        if (r != 0) {
            return r;
        }
    }
    if (ssl_ == nullptr || handshaken_) {
        return 0;
    }
    return Handshake();
}

int ConnTransport::Handshake() {
    if (SSL_get_rbio(ssl_) == nullptr) {
        BIO* bio = BIO_new(gSocketMethod);
        if (bio == nullptr) {
            SetError(UF_TLS_FAILED, "TLS with", "out of memory");
            return 1;
        }
        BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd_)));
        SSL_set_bio(ssl_, bio, bio);
        // The key outlives the handshake: sessions may arrive with later reads (TLS 1.3).
        auto* key = new (std::nothrow) std::string(SessionKey(host_, port_));
        if (key == nullptr) {
            SetError(UF_TLS_FAILED, "TLS with", "out of memory");
            return 1;
        }
        SSL_set_ex_data(ssl_, gTransportIndex, key);
        if (SSL_SESSION* session = FindSession(*key)) {
            offered_ = true;
            SSL_set_session(ssl_, session); // takes its own reference
            SSL_SESSION_free(session);
        }
    }
    ERR_clear_error();
    const int ret = SSL_do_handshake(ssl_);
    if (ret == 1) {
        ++gHandshakes;
        if (offered_) {
            ++gOffered;
        }
        if (SSL_session_reused(ssl_) == 1) {
            ++gResumed;
        }
        handshaken_ = true;
        wantRead_ = wantWrite_ = false;
        return 0;
    }
    const int e = SSL_get_error(ssl_, ret);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        wantRead_ = e == SSL_ERROR_WANT_READ;
        wantWrite_ = e == SSL_ERROR_WANT_WRITE;
        return 2;
    }
    const long verify = SSL_get_verify_result(ssl_);
    if (verify != X509_V_OK) {
        SetError(UF_TLS_VERIFY_FAILED, "certificate verification failed for",
                 X509_verify_cert_error_string(verify));
    } else {
        const unsigned long code = ERR_peek_last_error();
        const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
        SetError(UF_TLS_FAILED, "TLS handshake failed with",
                 reason != nullptr ? reason : "the connection closed during the handshake");
    }
    ERR_clear_error();
    return 1;
}

int ConnTransport::TlsResult(int ret, size_t* length) {
    if (ret > 0) {
        *length = static_cast<size_t>(ret);
        wantRead_ = wantWrite_ = false;
        return 0;
    }
    *length = 0;
    const int e = SSL_get_error(ssl_, ret);
    switch (e) {
    case SSL_ERROR_WANT_READ:
        wantRead_ = true;
        wantWrite_ = false;
        return 2;
    case SSL_ERROR_WANT_WRITE:
        wantWrite_ = true;
        wantRead_ = false;
        return 2;
    case SSL_ERROR_ZERO_RETURN:
        return 0; // close_notify: a clean end
    default:
        // A stream cut without close_notify (or a broken one): never a clean end, so a body
        // without framing is not taken as complete.
        truncated_ = true;
        ERR_clear_error();
        return 1;
    }
}

int ConnTransport::Send(const void* data, size_t* length) {
    if (ssl_ == nullptr) {
        return ConnSocketSend(fd_, data, length);
    }
    if (*length == 0) {
        return 0;
    }
    ERR_clear_error();
    const int n = *length > INT32_MAX ? INT32_MAX : static_cast<int>(*length);
    return TlsResult(SSL_write(ssl_, data, n), length);
}

int ConnTransport::Receive(void* data, size_t* length) {
    if (ssl_ == nullptr) {
        return ConnSocketReceive(fd_, data, length);
    }
    if (*length == 0) {
        return 0;
    }
    ERR_clear_error();
    const int n = *length > INT32_MAX ? INT32_MAX : static_cast<int>(*length);
    const int r = TlsResult(SSL_read(ssl_, data, n), length);
    if (r == 1 && !truncated_) {
        return 1;
    }
    return r;
}

void ConnTransport::Close() {
    if (ssl_ != nullptr) {
        delete static_cast<std::string*>(SSL_get_ex_data(ssl_, gTransportIndex));
        SSL_set_ex_data(ssl_, gTransportIndex, nullptr);
        SSL_free(ssl_); // frees the BIO too
        ssl_ = nullptr;
    }
    if (fd_ >= 0) {
        ConnSocketClose(fd_);
    }
    fd_ = -1;
    tunnelStep_ = 0;
    tcpConnected_ = handshaken_ = false;
    wantRead_ = wantWrite_ = false;
}

void ConnTransport::WaitFor(ConnWait* wait, bool read, bool write) const {
    wait->socket = fd_;
    wait->read = read;
    wait->write = write;
    if (fd_ < 0) {
        return;
    }
    if (!tcpConnected_ || tunnelStep_ == 1) {
        wait->read = false;
        wait->write = true;
        return;
    }
    if (tunnelStep_ == 2) {
        wait->read = true;
        wait->write = false;
        return;
    }
    if (ssl_ != nullptr && !handshaken_) {
        wait->read = wantRead_ || !wantWrite_;
        wait->write = wantWrite_;
    } else if (ssl_ != nullptr) {
        // TLS may need the other direction for the connection's read or write (a key update, a
        // send that must wait for room): both are watched.
        wait->read = read || wantRead_;
        wait->write = write || wantWrite_;
    }
}

bool ConnTransport::Buffered() const {
    return ssl_ != nullptr && handshaken_ && SSL_pending(ssl_) > 0;
}

} // namespace kvhttp
