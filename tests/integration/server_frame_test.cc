// The real orv_target binary on 127.0.0.1 with a certificate made by the
// openssl tool, a real ACL file and storage root, driven over TLS by the
// client library: hello, ping, malformed frames, reload, drain, start-up
// failures.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "client/client.h"
#include "core/endian.h"
#include "core/status.h"
#include "integrity/crc32c.h"
#include "protocol/frame.h"
#include "protocol/messages.h"
#include "protocol/payloads.h"
#include "support/server_process.h"

namespace orv {
namespace {

using orv_support::ChildProcess;
using orv_support::count_of;
using orv_support::TargetFiles;
using orv_support::TargetServer;

constexpr const char* kKeyA = "key-alpha-0123456789";
constexpr const char* kKeyB = "key-bravo-9876543210";
constexpr int kWaitMs = 15000;

ClientOptions test_options(const char* ca_file = nullptr) {
  ClientOptions o;
  o.timeout_ms = 15000;
  o.ca_file = ca_file;
  o.server_name = ca_file != nullptr ? "localhost" : nullptr;
  return o;
}

// Owns a connected client for the duration of a test.
struct Conn {
  Client c;
  bool open = false;
  ~Conn() { close(); }
  int32_t connect(uint16_t port, const char* ca_file = nullptr) {
    int32_t rc = client_connect(&c, "127.0.0.1", port, test_options(ca_file));
    open = rc == STATUS_OK;
    return rc;
  }
  void close() {
    if (open) client_close(&c);
    open = false;
  }
  int32_t hello(const char* key) {
    HelloReply reply;
    return client_hello(&c, key, true, 0, &reply);
  }
  // Waits for the server to end the connection: the next read fails.
  bool closed_by_peer() {
    std::span<const uint8_t> payload;
    return client_receive(&c, &payload) == STATUS_IO;
  }
};

// A plain TCP connection (no TLS).
int connect_raw(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  struct timeval tv = {10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Replaces a file's contents in one step, so the server never reads half a file.
void replace_file(const std::string& path, const std::string& text) {
  std::string tmp = path + ".new";
  ASSERT_TRUE(orv_support::write_text(tmp, text));
  ASSERT_EQ(rename(tmp.c_str(), path.c_str()), 0);
}

void copy_file(const std::string& from, const std::string& to) { replace_file(to, orv_support::read_text(from)); }

class ServerFrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(files.create(std::string(kKeyA) + " **\n"));
  }
  void start(const std::vector<std::string>& extra = {}) {
    ASSERT_TRUE(server.start(ORV_TARGET_BIN, extra)) << server.process.log();
  }
  uint16_t port() const { return server.port(); }
  std::string log() const { return server.process.log(); }
  bool wait_log(const std::string& text, size_t n = 1) { return server.process.wait_for_log(text, kWaitMs, n); }

  TargetFiles files;
  TargetServer server{files};
};

TEST_F(ServerFrameTest, PingBeforeHelloAndHelloReply) {
  start();
  Conn a;
  ASSERT_EQ(a.connect(port()), STATUS_OK) << last_transport_error();
  EXPECT_EQ(client_ping(&a.c), STATUS_OK);

  HelloReply reply;
  ASSERT_EQ(client_hello(&a.c, kKeyA, false, 0, &reply), STATUS_OK);
  EXPECT_EQ(reply.protocol_version, PROTOCOL_VERSION);
  EXPECT_STREQ(reply.version_text, "1.0.2-alpha028");
  EXPECT_EQ(reply.flags, 3u);
  char host[64] = {};
  gethostname(host, sizeof host - 1);
  EXPECT_STREQ(reply.host_name, host);
  EXPECT_EQ(client_ping(&a.c), STATUS_OK);
  EXPECT_NE(log().find("loaded 1 ACL entry from " + files.acl), std::string::npos);
  EXPECT_NE(log().find("orv_target listening on 127.0.0.1:" + std::to_string(port()) +
                       " (storage_root=" + files.storage + ", TLS enabled)"),
            std::string::npos);
}

// One malformed input per case: the raw bytes sent after HELLO and the log
// line that must follow. Only that connection ends.
struct MalformedCase {
  const char* name;
  std::vector<uint8_t> (*bytes)();
  const char* log_line;
};

std::vector<uint8_t> frame_bytes(uint16_t type, std::vector<uint8_t> payload, uint32_t crc_xor = 0,
                                 uint16_t version = PROTOCOL_VERSION, const char* magic = "ORVT") {
  std::vector<uint8_t> out(FRAME_HEADER_SIZE + payload.size());
  std::span<uint8_t> b(out);
  memcpy(out.data(), magic, 4);
  put_u16_le(b, FRAME_VERSION_OFF, version);
  put_u16_le(b, FRAME_TYPE_OFF, type);
  put_u32_le(b, FRAME_LENGTH_OFF, static_cast<uint32_t>(payload.size()));
  uint32_t crc = payload.empty() ? 0 : crc32c(0, payload.data(), payload.size());
  put_u32_le(b, FRAME_CRC_OFF, crc ^ crc_xor);
  if (!payload.empty()) memcpy(out.data() + FRAME_HEADER_SIZE, payload.data(), payload.size());
  return out;
}

const MalformedCase kMalformed[] = {
    {"BadMagic", [] { return frame_bytes(MSG_PING, {}, 0, PROTOCOL_VERSION, "ORVX"); },
     "connection closed/errored while awaiting frame: protocol error (status=-8)"},
    {"BadVersion", [] { return frame_bytes(MSG_PING, {}, 0, 2); },
     "connection closed/errored while awaiting frame: protocol error (status=-8)"},
    {"LengthOver8MiB",
     [] {
       std::vector<uint8_t> h = frame_bytes(MSG_PING, {});
       put_u32_le(h, FRAME_LENGTH_OFF, FRAME_MAX_PAYLOAD + 1);
       return h;
     },
     "connection closed/errored while awaiting frame: protocol error (status=-8)"},
    {"CrcMismatch", [] { return frame_bytes(MSG_PING, std::vector<uint8_t>(100, 7), 1); },
     "connection closed/errored while awaiting frame: corrupt or inconsistent data (status=-7)"},
    {"ShortHello", [] { return frame_bytes(MSG_HELLO, std::vector<uint8_t>(161, 0)); },
     "session error handling msg_type=1: protocol error (status=-8)"},
    {"BlockBeforeBegin", [] { return frame_bytes(MSG_BLOCK, std::vector<uint8_t>(60, 0)); },
     "session error handling msg_type=5: protocol error (status=-8)"},
    {"UnknownType", [] { return frame_bytes(31, {}); },
     "session error handling msg_type=31: protocol error (status=-8)"},
    {"ReplyTypeFromAgent", [] { return frame_bytes(MSG_PONG, {}); },
     "session error handling msg_type=11: protocol error (status=-8)"},
};

class MalformedFrameTest : public ServerFrameTest, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(MalformedFrameTest, EndsOnlyThatConnection) {
  start();
  Conn bystander;
  ASSERT_EQ(bystander.connect(port()), STATUS_OK);
  ASSERT_EQ(bystander.hello(kKeyA), STATUS_OK);

  Conn bad;
  ASSERT_EQ(bad.connect(port()), STATUS_OK);
  ASSERT_EQ(bad.hello(kKeyA), STATUS_OK);
  std::vector<uint8_t> bytes = GetParam().bytes();
  ASSERT_EQ(send_all(&bad.c.channel, bytes.data(), bytes.size()), STATUS_OK);
  EXPECT_TRUE(bad.closed_by_peer());
  EXPECT_TRUE(wait_log(GetParam().log_line)) << log();

  EXPECT_EQ(client_ping(&bystander.c), STATUS_OK);
  Conn later;
  ASSERT_EQ(later.connect(port()), STATUS_OK);
  EXPECT_EQ(later.hello(kKeyA), STATUS_OK);
}

INSTANTIATE_TEST_SUITE_P(Cases, MalformedFrameTest, ::testing::ValuesIn(kMalformed),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(ServerFrameTest, GarbageInsteadOfClientHelloFailsOnlyThatHandshake) {
  start();
  Conn bystander;
  ASSERT_EQ(bystander.connect(port()), STATUS_OK);
  int fd = connect_raw(port());
  ASSERT_GE(fd, 0);
  const char garbage[] = "GET / HTTP/1.0\r\n\r\n";
  ASSERT_EQ(write(fd, garbage, sizeof garbage - 1), static_cast<ssize_t>(sizeof garbage - 1));
  EXPECT_TRUE(wait_log("TLS handshake failed: protocol error (status=-8)"));
  char buf[256];
  while (read(fd, buf, sizeof buf) > 0) {
  }
  ::close(fd);
  EXPECT_EQ(client_ping(&bystander.c), STATUS_OK);
}

TEST_F(ServerFrameTest, OpensslClientCompletesHandshake) {
  start();
  std::string out;
  int rc = orv_support::run_tool({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port()),
                                  "-servername", "localhost", "-CAfile", files.cert, "-verify_return_error"},
                                 20000, &out);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("Verify return code: 0 (ok)"), std::string::npos) << out;
  EXPECT_NE(out.find("Cipher is TLS_"), std::string::npos) << out;
}

TEST_F(ServerFrameTest, ReloadServesNewKeyToNewConnectionsOnly) {
  start();
  Conn old_conn;
  ASSERT_EQ(old_conn.connect(port()), STATUS_OK);
  ASSERT_EQ(old_conn.hello(kKeyA), STATUS_OK);

  replace_file(files.acl, std::string("# replaced\n") + kKeyB + " a/*\n" + kKeyB + "x b\n");
  ASSERT_TRUE(server.process.signal(SIGHUP));
  ASSERT_TRUE(wait_log("SIGHUP reload: loaded 2 ACL entries from " + files.acl)) << log();
  EXPECT_NE(log().find("SIGHUP reload: reloaded TLS certificate/key from " + files.cert + " / " + files.key),
            std::string::npos);

  Conn fresh_b;
  ASSERT_EQ(fresh_b.connect(port()), STATUS_OK);
  EXPECT_EQ(fresh_b.hello(kKeyB), STATUS_OK);
  Conn fresh_a;
  ASSERT_EQ(fresh_a.connect(port()), STATUS_OK);
  EXPECT_EQ(fresh_a.hello(kKeyA), STATUS_INVALID);

  // The old connection keeps the table it was handed, key A included.
  EXPECT_EQ(client_ping(&old_conn.c), STATUS_OK);
  EXPECT_EQ(old_conn.hello(kKeyA), STATUS_OK);
}

TEST_F(ServerFrameTest, ReloadSwapsCertificateAndKeepsItWhenKeyIsBroken) {
  start();
  std::string cert1 = files.dir.sub("cert1-ca.pem");
  copy_file(files.cert, cert1);
  std::string cert2 = files.dir.sub("cert2.pem");
  std::string key2 = files.dir.sub("key2.pem");
  ASSERT_TRUE(orv_support::make_cert(cert2, key2));

  Conn first;  // made from the context loaded at start
  ASSERT_EQ(first.connect(port(), cert1.c_str()), STATUS_OK) << last_transport_error();
  ASSERT_EQ(first.hello(kKeyA), STATUS_OK);

  copy_file(cert2, files.cert);
  copy_file(key2, files.key);
  ASSERT_TRUE(server.process.signal(SIGHUP));
  ASSERT_TRUE(wait_log("SIGHUP reload: reloaded TLS certificate/key from")) << log();
  {
    Conn c;
    EXPECT_EQ(c.connect(port(), cert2.c_str()), STATUS_OK);
  }
  {
    Conn c;
    EXPECT_EQ(c.connect(port(), cert1.c_str()), STATUS_PROTOCOL);
  }

  // A second good reload releases the start-up context; the connection made
  // from it keeps working.
  ASSERT_TRUE(server.process.signal(SIGHUP));
  ASSERT_TRUE(wait_log("SIGHUP reload: reloaded TLS certificate/key from", 2)) << log();
  EXPECT_EQ(client_ping(&first.c), STATUS_OK);

  replace_file(files.key, "-----BEGIN PRIVATE KEY-----\nbroken\n-----END PRIVATE KEY-----\n");
  replace_file(files.acl, std::string(kKeyB) + " **\n");
  ASSERT_TRUE(server.process.signal(SIGHUP));
  ASSERT_TRUE(wait_log("SIGHUP reload: failed to load TLS cert/key from " + files.cert + " / " + files.key +
                       " (invalid argument or request, status=-3); keeping current certificate"))
      << log();
  // The ACL half still runs (third reload of the file).
  ASSERT_TRUE(wait_log("SIGHUP reload: loaded 1 ACL entry from " + files.acl, 3)) << log();
  Conn after;
  ASSERT_EQ(after.connect(port(), cert2.c_str()), STATUS_OK);
  EXPECT_EQ(after.hello(kKeyB), STATUS_OK);
  EXPECT_EQ(client_ping(&first.c), STATUS_OK);
}

TEST_F(ServerFrameTest, BrokenAclAtReloadKeepsCurrentTable) {
  start();
  replace_file(files.acl, "only-a-key\n");
  ASSERT_TRUE(server.process.signal(SIGHUP));
  ASSERT_TRUE(wait_log("SIGHUP reload: failed to load ACL file " + files.acl +
                       " (invalid argument or request, status=-3); keeping current ACL"))
      << log();
  Conn c;
  ASSERT_EQ(c.connect(port()), STATUS_OK);
  EXPECT_EQ(c.hello(kKeyA), STATUS_OK);
}

TEST_F(ServerFrameTest, StopWithoutSessionsLogsOnlyStopped) {
  start();
  ASSERT_TRUE(server.process.signal(SIGTERM));
  ASSERT_TRUE(server.process.wait_exit(kWaitMs));
  EXPECT_EQ(server.process.exit_code(), 0) << log();
  EXPECT_NE(log().find("INFO  stopped"), std::string::npos) << log();
  EXPECT_EQ(log().find("stopping:"), std::string::npos);
}

TEST_F(ServerFrameTest, StopWaitsForRunningSessionUpToDrainTimeout) {
  start({"--drain-timeout", "1"});
  Conn running;
  ASSERT_EQ(running.connect(port()), STATUS_OK);
  ASSERT_EQ(running.hello(kKeyA), STATUS_OK);
  auto t0 = orv_support::Clock::now();
  ASSERT_TRUE(server.process.signal(SIGTERM));
  ASSERT_TRUE(server.process.wait_exit(kWaitMs));
  auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(orv_support::Clock::now() - t0).count();
  EXPECT_EQ(server.process.exit_code(), 0) << log();
  EXPECT_GE(waited, 900);
  EXPECT_NE(log().find("stopping: not accepting new connections; waiting up to 1 s for 1 running session(s)"),
            std::string::npos)
      << log();
  EXPECT_NE(log().find("stopping with 1 session(s) still running (drain timeout)"), std::string::npos) << log();
}

TEST_F(ServerFrameTest, StopEndsOnceTheLastSessionCloses) {
  start({"--drain-timeout", "60"});
  Conn running;
  ASSERT_EQ(running.connect(port()), STATUS_OK);
  ASSERT_EQ(running.hello(kKeyA), STATUS_OK);
  ASSERT_TRUE(server.process.signal(SIGTERM));
  ASSERT_TRUE(wait_log("waiting up to 60 s for 1 running session(s)")) << log();
  // No new connections while draining.
  EXPECT_LT(connect_raw(port()), 0);
  EXPECT_EQ(client_ping(&running.c), STATUS_OK);  // the running session is still served
  running.close();
  ASSERT_TRUE(server.process.wait_exit(kWaitMs));
  EXPECT_EQ(server.process.exit_code(), 0);
  EXPECT_NE(log().find("INFO  stopped"), std::string::npos) << log();
  EXPECT_EQ(log().find("drain timeout"), std::string::npos);
}

// ---- start-up failures ---------------------------------------------------------

// The line the program ends with when server mode fails with `status`. Run
// as root, the failure happens in the worker and the parent reports its exit.
std::string exit_line(const char* text, int status) {
  if (geteuid() == 0) return "orv_target exited with I/O error (status=-1)";
  return std::string("orv_target exited with ") + text + " (status=" + std::to_string(status) + ")";
}

class StartupFailureTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(files.create(std::string(kKeyA) + " **\n")); }
  // Runs the binary to its end and returns its log.
  std::string run(const std::string& bind, uint16_t port, int* exit_code) {
    ChildProcess p;
    std::vector<std::string> args = {"--storage", files.storage, "--tls-cert", files.cert,
                                     "--tls-key", files.key, "--acl-file", files.acl,
                                     "--bind", bind, "--port", std::to_string(port),
                                     "--no-log", "--no-syslog", "--no-diag"};
    EXPECT_TRUE(p.start(ORV_TARGET_BIN, args, files.dir.sub("startup.log")));
    if (!p.wait_exit(kWaitMs)) {
      p.signal(SIGTERM);
      EXPECT_TRUE(p.wait_exit(kWaitMs));
      ADD_FAILURE() << "the server did not fail to start: " << p.log();
    }
    *exit_code = p.exit_code();
    return p.log();
  }
  TargetFiles files;
};

TEST_F(StartupFailureTest, BrokenCertificate) {
  ASSERT_TRUE(orv_support::write_text(files.cert, "not a certificate\n"));
  int code = 0;
  std::string out = run("127.0.0.1", orv_support::pick_port(), &code);
  EXPECT_EQ(code, 1);
  EXPECT_NE(out.find("ERROR failed to load TLS certificate/key: invalid argument or request (status=-3)"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(exit_line("invalid argument or request", -3)), std::string::npos) << out;
}

TEST_F(StartupFailureTest, BrokenAndMissingAcl) {
  ASSERT_TRUE(orv_support::write_text(files.acl, "key-without-directories\n"));
  int code = 0;
  std::string out = run("127.0.0.1", orv_support::pick_port(), &code);
  EXPECT_EQ(code, 1);
  EXPECT_NE(out.find("ERROR failed to load ACL file " + files.acl + ": invalid argument or request (status=-3)"),
            std::string::npos)
      << out;

  ASSERT_EQ(unlink(files.acl.c_str()), 0);
  out = run("127.0.0.1", orv_support::pick_port(), &code);
  EXPECT_EQ(code, 1);
  EXPECT_NE(out.find("failed to load ACL file " + files.acl + ": not found (status=-4)"), std::string::npos) << out;
}

TEST_F(StartupFailureTest, BindAddressThatIsNotDotted) {
  int code = 0;
  std::string out = run("localhost", orv_support::pick_port(), &code);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(out.find("listening on"), std::string::npos) << out;
  EXPECT_EQ(out.find("cannot bind"), std::string::npos) << out;
  EXPECT_NE(out.find(exit_line("invalid argument or request", -3)), std::string::npos) << out;
}

TEST_F(StartupFailureTest, PortInUse) {
  int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  uint16_t port = 0;
  for (int i = 0; i < 20 && port == 0; ++i) {
    uint16_t p = orv_support::pick_port();
    addr.sin_port = htons(p);
    if (bind(holder, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0) port = p;
  }
  ASSERT_NE(port, 0);
  ASSERT_EQ(listen(holder, 1), 0);
  int code = 0;
  std::string out = run("127.0.0.1", port, &code);
  close(holder);
  EXPECT_EQ(code, 1);
  EXPECT_NE(out.find("ERROR cannot bind 127.0.0.1:" + std::to_string(port) + ": Address already in use"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(exit_line("I/O error", -1)), std::string::npos) << out;
}

}  // namespace
}  // namespace orv
