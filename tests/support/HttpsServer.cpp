/*
 * Runs an in-process TLS server that lets tests exercise a real https client. The constructor
 * makes a certificate, writes it out as a PEM file, loads it with its key into one TLS context,
 * binds a loopback port and only then starts a thread. That thread accepts connections one after
 * another and passes each request head to the handler. The destructor wakes the thread through a
 * pipe and joins it before releasing what it uses.
 */
#include "support/HttpsServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

namespace testsupport {
namespace {

// A P-256 key and a certificate for IP:127.0.0.1 signed by that key, valid for a day.
bool MakeCertificate(EVP_PKEY*& key, X509*& cert) {
  key = EVP_EC_gen("P-256");
  cert = X509_new();
  if (!key || !cert) return false;
  // The version field counts from zero, so 2 means X.509 v3, the version that allows the extension
  // added below.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer and subject are the same name, which together with signing by its own key makes the
  // certificate self-signed.
  X509_set_issuer_name(cert, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1");
  if (!san) return false;
  X509_add_ext(cert, san, -1);
  X509_EXTENSION_free(san);
  return X509_sign(cert, key, EVP_sha256()) > 0;
}

}  // namespace

HttpsServer::HttpsServer(Handler handler) : handler_(std::move(handler)) {
  // A client that refuses the certificate closes mid-handshake; the server's next
  // write must fail, not end the test process.
  std::signal(SIGPIPE, SIG_IGN);
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  SSL_CTX* ctx = nullptr;
  if (!MakeCertificate(key, cert)) {
    error_ = "cannot make a certificate";
  } else {
    caFile_ = (dir_ / "ca.pem").string();
    std::FILE* out = std::fopen(caFile_.c_str(), "w");
    const bool written = out && PEM_write_X509(out, cert) == 1;
    if (out) std::fclose(out);
    ctx = SSL_CTX_new(TLS_server_method());
    if (!written || !ctx || SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1) {
      error_ = "cannot set up TLS";
    }
  }
  // The context holds its own references to the certificate and key, so the local ones are dropped
  // on success and failure alike.
  X509_free(cert);
  EVP_PKEY_free(key);
  // Stored before the early return so that the destructor frees the context even after a failed
  // setup.
  ctx_ = ctx;
  if (!error_.empty()) return;

  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  // The address asks for port 0, so the system picks a free one and getsockname writes it back
  // into addr.
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 16) != 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0 ||
      ::pipe2(stopPipe_, O_CLOEXEC) != 0) {
    error_ = "cannot listen";
    return;
  }
  port_ = ntohs(addr.sin_port);
  started_ = true;
  thread_ = std::thread([this] { Serve(); });
}

HttpsServer::~HttpsServer() {
  // The byte makes poll in Serve return; the descriptors may be closed only after the join.
  if (thread_.joinable()) {
    (void)!::write(stopPipe_[1], "q", 1);
    thread_.join();
  }
  for (int fd : {listenFd_, stopPipe_[0], stopPipe_[1]}) {
    if (fd >= 0) ::close(fd);
  }
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::string HttpsServer::Url(const std::string& pathAndQuery, const std::string& host) const {
  return "https://" + host + ":" + std::to_string(port_) + pathAndQuery;
}

void HttpsServer::Serve() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Each receive waits at most five seconds, so a silent client cannot block the only serving
    // thread for good.
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ServeOne(fd);
    ::close(fd);
  }
}

void HttpsServer::ServeOne(int fd) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) != 1) {  // a client that refused the certificate
    SSL_free(ssl);
    ERR_clear_error();
    return;
  }
  std::string head;
  char piece[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < (1u << 20)) {
    const int n = SSL_read(ssl, piece, sizeof piece);
    if (n <= 0) break;
    head.append(piece, static_cast<size_t>(n));
  }
  // Without a blank line find returns npos, and the handler gets everything read so far.
  const std::string answer = handler_(head.substr(0, head.find("\r\n\r\n")));
  SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
  SSL_shutdown(ssl);
  SSL_free(ssl);
  ERR_clear_error();
}

}  // namespace testsupport
