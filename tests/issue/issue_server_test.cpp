// The issuing server: its HTTP request reader and its /sign body reader from tables of cases, then the real
// fenu-bridge-issue-server with keys made by fenu-bridge-issue, answering requests sent over real sockets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "issue/http_request.h"
#include "issue/issue_server.h"
#include "issue/sign_body.h"
#include "json/json.h"
#include "support/alloc_sweep.h"
#include "support/process.h"
#include "support/transmit_text.h"

namespace {

// The nonce carried by every /sign body in this file and passed to the tool as --nonce; the nonce
// refusals either append "=" to it or replace it with another string of the same 43-character
// length.
constexpr const char kNonce[] = "LpIb-VBevqmgD2oWWsdHWLqvX2Xrmdiw3o7B3M58UKI";

// One row for the HTTP reader: the bytes to parse and the status expected; path and body_length
// are compared only when that status is WE_HTTP_COMPLETE.
struct RequestCase {
  std::string bytes;
  we_http_parse_status status;
  std::string path;  // for complete requests
  // The expected Content-Length value of a complete request, 0 when it has none; rows that are not
  // complete leave it at 0 and it is never read.
  size_t body_length;
};

// Filler used to push one part of a request just past a limit: "GET /" + big(WE_HTTP_TARGET_MAX)
// gives a target one character longer than WE_HTTP_TARGET_MAX.
std::string big(size_t n, char c = 'a') {
  return std::string(n, c);
}

// The rows run from whole requests through cut-short and refused ones to size refusals. The
// "abcEXTRA" row shows that bytes after the declared body are left alone: the request is complete
// with body_length 3. A body cut short stays INCOMPLETE rather than BAD. Repeated Content-Length
// or Host headers, any Transfer-Encoding, a lowercase method, and a target without a leading slash
// are all refused.
const std::vector<RequestCase> kRequests = {
    {"GET / HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n", WE_HTTP_COMPLETE, "/", 0},
    {"GET /a/b.js?x=1 HTTP/1.0\r\n\r\n", WE_HTTP_COMPLETE, "/a/b.js", 0},
    {"HEAD /index.html HTTP/1.1\r\nX-Empty:\r\n\r\n", WE_HTTP_COMPLETE, "/index.html", 0},
    {"POST /sign HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", WE_HTTP_COMPLETE, "/sign", 2},
    {"POST /sign HTTP/1.1\r\ncontent-LENGTH:   3  \r\n\r\nabcEXTRA", WE_HTTP_COMPLETE, "/sign", 3},
    {"DELETE /sign HTTP/1.1\r\n\r\n", WE_HTTP_COMPLETE, "/sign", 0},
    // Not whole yet.
    {"", WE_HTTP_INCOMPLETE, "", 0},
    {"GET / HTTP/1.1\r\nHost: x\r\n", WE_HTTP_INCOMPLETE, "", 0},
    {"GET / HTTP/1.1\r\n\r", WE_HTTP_INCOMPLETE, "", 0},
    {"POST /sign HTTP/1.1\r\nContent-Length: 5\r\n\r\nabcd", WE_HTTP_INCOMPLETE, "", 0},
    // Refused.
    {"GET / HTTP/1.1\n\n", WE_HTTP_BAD, "", 0},
    {"GET / HTTP/1.1\r\nA: b\nC: d\r\n\r\n", WE_HTTP_BAD, "", 0},
    {"GET / HTTP/1.1\r\nA: b\rC: d\r\n\r\n", WE_HTTP_BAD, "", 0},
    {"GET / HTTP/1.1\r\n folded\r\n\r\n", WE_HTTP_BAD, "", 0},
    {"GET / HTTP/2.0\r\n\r\n", WE_HTTP_BAD, "", 0},
    {"GET / HTTP/1.1 \r\n\r\n", WE_HTTP_BAD, "", 0},
    {"GET  / HTTP/1.1\r\n\r\n", WE_HTTP_BAD, "", 0},
    {"get / HTTP/1.1\r\n\r\n", WE_HTTP_BAD, "", 0},
    {"GET x HTTP/1.1\r\n\r\n", WE_HTTP_BAD, "", 0},
    {"GET /#top HTTP/1.1\r\n\r\n", WE_HTTP_BAD, "", 0},
    {"GET /\x01 HTTP/1.1\r\n\r\n", WE_HTTP_BAD, "", 0},
    {"GET / HTTP/1.1\r\nNo colon\r\n\r\n", WE_HTTP_BAD, "", 0},
    {"GET / HTTP/1.1\r\n: empty name\r\n\r\n", WE_HTTP_BAD, "", 0},
    {"GET / HTTP/1.1\r\nA: \x7f\r\n\r\n", WE_HTTP_BAD, "", 0},
    {"POST /sign HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nx", WE_HTTP_BAD, "", 0},
    {"POST /sign HTTP/1.1\r\nContent-Length: -1\r\n\r\n", WE_HTTP_BAD, "", 0},
    {"POST /sign HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", WE_HTTP_BAD, "", 0},
    {"POST /sign HTTP/1.1\r\nContent-Length:\r\n\r\n", WE_HTTP_BAD, "", 0},
    {"POST /sign HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", WE_HTTP_BAD, "", 0},
    {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", WE_HTTP_BAD, "", 0},
    {"ABCDEFGHIJKLMNOPQ / HTTP/1.1\r\n\r\n", WE_HTTP_BAD, "", 0},
    {"GET /" + big(WE_HTTP_TARGET_MAX) + " HTTP/1.1\r\n\r\n", WE_HTTP_BAD, "", 0},
    // Beyond the limits.
    {"POST /sign HTTP/1.1\r\nContent-Length: 1114113\r\n\r\n", WE_HTTP_TOO_LARGE, "", 0},
    {"POST /sign HTTP/1.1\r\nContent-Length: 999999999\r\n\r\n", WE_HTTP_TOO_LARGE, "", 0},
    {"GET / HTTP/1.1\r\nA: " + big(WE_HTTP_HEAD_MAX) + "\r\n\r\n", WE_HTTP_TOO_LARGE, "", 0},
};

// For complete requests the path comes back as an offset and length into the input, so it is
// checked by slicing the original bytes.
TEST(HttpRequest, EachRequestIsReadOrRefusedAsItsRowSays) {
  for (const RequestCase& c : kRequests) {
    SCOPED_TRACE(c.bytes.substr(0, 80));
    we_http_request request;
    auto status = we_http_request_parse(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), &request);
    EXPECT_EQ(status, c.status);
    // The request's fields are read only for a complete parse.
    if (status != WE_HTTP_COMPLETE) continue;
    // The query is not part of the path: "/a/b.js?x=1" yields "/a/b.js".
    EXPECT_EQ(c.bytes.substr(request.path.offset, request.path.length), c.path);
    EXPECT_EQ(request.body_length, c.body_length);
    // head_length counts through the blank line, so its last four bytes are CRLF CRLF. Example:
    // "GET /a/b.js?x=1 HTTP/1.0" is 24 bytes, so head_length is 28 and bytes 24 to 27 are
    // "\r\n\r\n".
    EXPECT_EQ(c.bytes.substr(request.head_length - 4, 4), "\r\n\r\n");
  }
}

// Every cut from 0 bytes up to one byte short must read as INCOMPLETE, never BAD. The body
// "{\"\"}" is exactly the 4 bytes its Content-Length declares, so only the full length completes.
TEST(HttpRequest, EveryPrefixOfAWholeRequestIsIncomplete) {
  const std::string whole = "POST /sign HTTP/1.1\r\nHost: 127.0.0.1:9\r\nContent-Length: 4\r\n\r\n{\"\"}";
  for (size_t n = 0; n < whole.size(); ++n) {
    we_http_request request;
    EXPECT_EQ(we_http_request_parse(reinterpret_cast<const uint8_t*>(whole.data()), n, &request), WE_HTTP_INCOMPLETE)
        << n;
  }
}

// One row for the /sign body reader; field names the member the reader must report for a refusal
// and is nullptr for accepted rows, which skips that check.
struct BodyCase {
  std::string body;
  we_sign_body_status status;
  const char* field;  // for refusals
};

// Builds a body that already has requestId, nonce and counter, then appends members, which must
// start with a comma. For example, body_with(",\"readerIndex\":0") ends in
// ...,"counter":1,"readerIndex":0}.
std::string body_with(const std::string& members) {
  return R"({"requestId":"1.a","nonce":")" + std::string(kNonce) + R"(","counter":1)" + members + "}";
}

// Exactly one of readerIndex and readerId is required: giving both is reported on readerIndex, and
// so is giving neither. readerIndex must be an integer from 0 to 2147483647. A repeated member is
// reported under its own name, as with counter. An unknown member, text after the object, or a
// body that is not an object is reported as "body". A bundle must be a non-empty array. Whitespace
// around the object is accepted.
const std::vector<BodyCase> kBodies = {
    {body_with(R"(,"readerIndex":0)"), WE_SIGN_BODY_OK, nullptr},
    {body_with(R"(,"readerId":"wr6DxhL74dBbdp27buXioA")"), WE_SIGN_BODY_OK, nullptr},
    {body_with(R"(,"readerIndex":2147483647,"bundle":[{"Name":"x"}])"), WE_SIGN_BODY_OK, nullptr},
    {" \n" + body_with(R"(,"readerIndex":1)") + "\n", WE_SIGN_BODY_OK, nullptr},
    {"", WE_SIGN_BODY_BAD, "body"},
    {"[]", WE_SIGN_BODY_BAD, "body"},
    {"{", WE_SIGN_BODY_BAD, "body"},
    {body_with(R"(,"readerIndex":0)") + "{}", WE_SIGN_BODY_BAD, "body"},
    {"\xff", WE_SIGN_BODY_BAD, "body"},
    {body_with(R"(,"readerIndex":0,"extra":1)"), WE_SIGN_BODY_BAD, "body"},
    {body_with(R"(,"readerIndex":0,"counter":2)"), WE_SIGN_BODY_BAD, "counter"},
    {body_with(""), WE_SIGN_BODY_BAD, "readerIndex"},
    {body_with(R"(,"readerIndex":0,"readerId":"wr6DxhL74dBbdp27buXioA")"), WE_SIGN_BODY_BAD, "readerIndex"},
    {body_with(R"(,"readerIndex":-1)"), WE_SIGN_BODY_BAD, "readerIndex"},
    {body_with(R"(,"readerIndex":2147483648)"), WE_SIGN_BODY_BAD, "readerIndex"},
    {body_with(R"(,"readerIndex":0.5)"), WE_SIGN_BODY_BAD, "readerIndex"},
    {body_with(R"(,"readerId":"short")"), WE_SIGN_BODY_BAD, "readerId"},
    {body_with(R"(,"readerId":"has space in it")"), WE_SIGN_BODY_BAD, "readerId"},
    {body_with(R"(,"readerIndex":0,"bundle":[])"), WE_SIGN_BODY_BAD, "bundle"},
    {body_with(R"(,"readerIndex":0,"bundle":"[]")"), WE_SIGN_BODY_BAD, "bundle"},
    {R"({"nonce":")" + std::string(kNonce) + R"(","counter":1,"readerIndex":0})", WE_SIGN_BODY_BAD, "requestId"},
    {R"({"requestId":"1.a","counter":1,"readerIndex":0})", WE_SIGN_BODY_BAD, "nonce"},
    {R"({"requestId":"1.a","nonce":")" + std::string(kNonce) + R"(","readerIndex":0})", WE_SIGN_BODY_BAD, "counter"},
    {R"({"requestId":"a.1","nonce":")" + std::string(kNonce) + R"(","counter":1,"readerIndex":0})", WE_SIGN_BODY_BAD,
     "requestId"},
    {R"({"requestId":"1.","nonce":")" + std::string(kNonce) + R"(","counter":1,"readerIndex":0})", WE_SIGN_BODY_BAD,
     "requestId"},
    {R"({"requestId":"1.a b","nonce":")" + std::string(kNonce) + R"(","counter":1,"readerIndex":0})", WE_SIGN_BODY_BAD,
     "requestId"},
    {R"({"requestId":"1.)" + big(63) + R"(","nonce":")" + std::string(kNonce) + R"(","counter":1,"readerIndex":0})",
     WE_SIGN_BODY_BAD, "requestId"},
    {R"({"requestId":"1.a","nonce":")" + std::string(kNonce) + R"(=","counter":1,"readerIndex":0})", WE_SIGN_BODY_BAD,
     "nonce"},
    {R"({"requestId":"1.a","nonce":")" + big(42) + R"(+","counter":1,"readerIndex":0})", WE_SIGN_BODY_BAD, "nonce"},
    {R"({"requestId":"1.a","nonce":")" + std::string(kNonce) + R"(","counter":0,"readerIndex":0})", WE_SIGN_BODY_BAD,
     "counter"},
    {R"({"requestId":"1.a","nonce":")" + std::string(kNonce) + R"(","counter":9007199254740992,"readerIndex":0})",
     WE_SIGN_BODY_BAD, "counter"},
    {R"({"requestId":"1.a","nonce":")" + std::string(kNonce) + R"(","counter":"1","readerIndex":0})", WE_SIGN_BODY_BAD,
     "counter"},
};

// Each refusal must name its member and must leave no bundle behind, even when the refused body
// contained one.
TEST(SignBody, EachBodyIsReadOrRefusedWithTheMemberItsRowNames) {
  for (const BodyCase& c : kBodies) {
    SCOPED_TRACE(c.body.substr(0, 120));
    we_sign_body body;
    // init comes before parse, and destroy runs after every row, whether it was accepted or
    // refused.
    we_sign_body_init(&body);
    const char* field = nullptr;
    auto status = we_sign_body_parse(reinterpret_cast<const uint8_t*>(c.body.data()), c.body.size(), &body, &field);
    EXPECT_EQ(status, c.status);
    if (c.field) {
      ASSERT_NE(field, nullptr);
      EXPECT_STREQ(field, c.field);
      EXPECT_FALSE(body.has_bundle);
    }
    we_sign_body_destroy(&body);
  }
}

// The kept bundle is the compact text of the array: the spaces in [ {"Name" : "x"} ] are gone,
// leaving [{"Name":"x"}]. by_reader_id is set because readerId rather than readerIndex was given.
TEST(SignBody, KeepsWhatItRead) {
  std::string text = body_with(R"(,"readerId":"wr6DxhL74dBbdp27buXioA","bundle":[ {"Name" : "x"} ])");
  we_sign_body body;
  we_sign_body_init(&body);
  const char* field = nullptr;
  ASSERT_EQ(we_sign_body_parse(reinterpret_cast<const uint8_t*>(text.data()), text.size(), &body, &field),
            WE_SIGN_BODY_OK);
  EXPECT_STREQ(body.request_id, "1.a");
  EXPECT_STREQ(body.nonce, kNonce);
  EXPECT_EQ(body.counter, 1u);
  EXPECT_TRUE(body.by_reader_id);
  EXPECT_STREQ(body.reader_id, "wr6DxhL74dBbdp27buXioA");
  ASSERT_TRUE(body.has_bundle);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(body.bundle.data), body.bundle.length), R"([{"Name":"x"}])");
  we_sign_body_destroy(&body);
}

// The real server, started once for the suite with keys from fenu-bridge-issue and a folder of files.
class IssueServer : public ::testing::Test {
 protected:
  // Shared by every test in the suite: the temporary folder that holds the keys and the www tree.
  inline static std::string dir_;
  // -1 until start has forked the server; TearDownTestSuite signals it only when it is positive.
  inline static pid_t pid_ = -1;
  // The port the server printed on its first output line; 0 until then, or when it printed
  // nothing.
  inline static int port_ = 0;

  // The later paths sig.pem and env.json are read from what these --out options wrote.
  static void SetUpTestSuite() {
    char dir[] = "/tmp/fenu-issue-server.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    const std::string issue = program_path("fenu-bridge-issue");
    ASSERT_EQ(run_process({issue, "keygen", "signing", "--out", dir_ + "/sig"}).status, 0);
    ASSERT_EQ(run_process({issue, "keygen", "envelope", "--id", "env1", "--out", dir_ + "/env"}).status, 0);
    // The shell script gets dir_ as "$0", so the path is not pasted into the script text. The tree
    // holds files to serve, a hidden file, a file beside www, and a symlink from inside www to
    // that outside file, which the path tests rely on.
    ASSERT_EQ(
        run_process(
            {"/bin/sh", "-c",
             "cd \"$0\" && mkdir -p www/sub && printf '<p>demo</p>' > www/index.html && printf 'x=1;' > www/sub/a.js "
             "&& printf hidden > www/.secret && printf outside > outside.txt && "
             "ln -s ../outside.txt www/link.txt && printf raw > www/data.bin",
             dir_})
            .status,
        0);
    // Port 0 lets the server pick a free port, which start reads from the server's first line of
    // output.
    pid_ = start({"--port", "0", "--www", dir_ + "/www", "--signing-key", dir_ + "/sig.pem", "--envelope-key",
                  dir_ + "/env.json"},
                 &port_);
    ASSERT_GT(pid_, 0);
    ASSERT_GT(port_, 0);
  }

  // Expects exit status 0 after SIGTERM; the folder is removed even when the server never started.
  static void TearDownTestSuite() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the server stops cleanly on SIGTERM";
    }
    run_process({"rm", "-rf", dir_});
  }

  // Starts the server and reads the port it prints; -1 when it did not print one.
  static pid_t start(const std::vector<std::string>& args, int* port) {
    // O_CLOEXEC closes both pipe ends at exec, while the child's dup2 copy on fd 1 does not
    // inherit close-on-exec, so only stdout reaches the server.
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return -1;
    std::vector<std::string> argv = {program_path("fenu-bridge-issue-server")};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    // raw points into the strings in argv, which stay alive in the child until execv replaces it.
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      dup2(out[1], 1);
      execv(raw[0], raw.data());
      // If execv fails, the child exits without output, the parent's read sees end of file, and
      // the port becomes 0.
      _exit(127);
    }
    // The parent closes its copy of the write end, so end of file arrives when the child's stdout
    // closes instead of hanging on the parent's own copy.
    close(out[1]);
    std::string line;
    char c;
    pollfd p{out[0], POLLIN, 0};
    while (poll(&p, 1, 10000) > 0 && read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    *port = line.empty() ? 0 : std::stoi(line);
    return pid;
  }

  // Connects to the suite's server on the loopback address and returns -1 after closing the socket
  // when the connection fails.
  static int connect_to_server() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }

  // Collects bytes until the peer closes, recv fails, or one overall deadline passes. Each poll
  // waits only for the time left, so read_all(fd, 1000) returns within about a second even if data
  // keeps trickling in.
  static std::string read_all(int fd, int timeout_ms = 10000) {
    std::string out;
    char buffer[65536];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
      pollfd p{fd, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, left) <= 0) break;
      ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      out.append(buffer, static_cast<size_t>(n));
    }
    return out;
  }

  // Sends the bytes on a new connection and returns everything the server answered before closing.
  static std::string exchange(const std::string& bytes) {
    int fd = connect_to_server();
    if (fd < 0) return "no connection";
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    std::string answer = read_all(fd);
    close(fd);
    return answer;
  }

  // Ends in CRLF, so a row written as "...\r\n$HOST\r\n" gets its blank line from the row's own
  // trailing CRLF.
  static std::string host() { return "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n"; }

  // Content-Length is the byte size of body; type lets a row send another media type.
  static std::string sign_post(const std::string& body, const std::string& type = "application/json") {
    return "POST /sign HTTP/1.1\r\n" + host() + "Content-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  // Everything before the first CRLF, or the whole text when there is none, such as "no
  // connection" or "no answer".
  static std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }
  // Everything after the first blank line, or an empty string when the answer has no complete
  // head.
  static std::string body_of(const std::string& answer) {
    size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? "" : answer.substr(end + 4);
  }
};

struct ExchangeCase {
  std::string name;
  // "$PORT" is also replaced, by the port number alone.
  std::string request;  // "$HOST" stands for the server's Host header line
  std::string status;
  std::string body;
};

// In the "head too large" row there is no Host header, yet the answer is still 413, so the size
// refusal comes before the host check. In "too large", no body is sent; the declared length alone
// draws the 413. In "malformed", the request has a Host line, yet the answer names no field.
TEST_F(IssueServer, AnswersEachRequestAsItsRowSays) {
  const std::string body = body_with(R"(,"readerIndex":0)");
  const std::vector<ExchangeCase> cases = {
      {"index", "GET / HTTP/1.1\r\n$HOST\r\n", "HTTP/1.1 200 OK", "<p>demo</p>"},
      {"file by name", "GET /index.html?v=2 HTTP/1.1\r\n$HOST\r\n", "HTTP/1.1 200 OK", "<p>demo</p>"},
      {"file in a folder", "GET /sub/a.js HTTP/1.1\r\n$HOST\r\n", "HTTP/1.1 200 OK", "x=1;"},
      {"head", "HEAD /sub/a.js HTTP/1.1\r\n$HOST\r\n", "HTTP/1.1 200 OK", ""},
      {"localhost", "GET /data.bin HTTP/1.1\r\nHost: localhost:$PORT\r\n\r\n", "HTTP/1.1 200 OK", "raw"},
      {"missing", "GET /nothing.html HTTP/1.1\r\n$HOST\r\n", "HTTP/1.1 404 Not Found", R"({"error":"not_found"})"},
      {"folder", "GET /sub HTTP/1.1\r\n$HOST\r\n", "HTTP/1.1 404 Not Found", R"({"error":"not_found"})"},
      {"parent", "GET /../outside.txt HTTP/1.1\r\n$HOST\r\n", "HTTP/1.1 404 Not Found", R"({"error":"not_found"})"},
      {"parent inside", "GET /sub/../../outside.txt HTTP/1.1\r\n$HOST\r\n", "HTTP/1.1 404 Not Found",
       R"({"error":"not_found"})"},
      {"encoded parent", "GET /%2e%2e/outside.txt HTTP/1.1\r\n$HOST\r\n", "HTTP/1.1 404 Not Found",
       R"({"error":"not_found"})"},
      {"hidden", "GET /.secret HTTP/1.1\r\n$HOST\r\n", "HTTP/1.1 404 Not Found", R"({"error":"not_found"})"},
      {"link out", "GET /link.txt HTTP/1.1\r\n$HOST\r\n", "HTTP/1.1 404 Not Found", R"({"error":"not_found"})"},
      {"double slash", "GET //index.html HTTP/1.1\r\n$HOST\r\n", "HTTP/1.1 404 Not Found", R"({"error":"not_found"})"},
      {"post to a file", "POST /index.html HTTP/1.1\r\n$HOST\r\n", "HTTP/1.1 405 Method Not Allowed",
       R"({"error":"method_not_allowed"})"},
      {"other method", "PUT / HTTP/1.1\r\n$HOST\r\n", "HTTP/1.1 405 Method Not Allowed",
       R"({"error":"method_not_allowed"})"},
      {"get sign", "GET /sign HTTP/1.1\r\n$HOST\r\n", "HTTP/1.1 405 Method Not Allowed",
       R"({"error":"method_not_allowed"})"},
      {"no host", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", R"({"error":"bad_request","field":"host"})"},
      {"other host", "GET / HTTP/1.1\r\nHost: evil.example:$PORT\r\n\r\n", "HTTP/1.1 400 Bad Request",
       R"({"error":"bad_request","field":"host"})"},
      {"malformed", "GET / HTTP/1.1\nHost: x\n\n", "HTTP/1.1 400 Bad Request", R"({"error":"bad_request"})"},
      {"chunked",
       "POST /sign HTTP/1.1\r\n$HOST"
       "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request", R"({"error":"bad_request"})"},
      {"too large",
       "POST /sign HTTP/1.1\r\n$HOST"
       "Content-Length: 2000000\r\n\r\n",
       "HTTP/1.1 413 Content Too Large", R"({"error":"too_large"})"},
      {"head too large", "GET / HTTP/1.1\r\nA: " + big(9000) + "\r\n\r\n", "HTTP/1.1 413 Content Too Large",
       R"({"error":"too_large"})"},
      {"form post", sign_post(body, "text/plain"), "HTTP/1.1 415 Unsupported Media Type",
       R"({"error":"unsupported_media_type"})"},
      {"not json", sign_post("nonce=1"), "HTTP/1.1 400 Bad Request", R"({"error":"bad_request","field":"body"})"},
      {"bad counter",
       sign_post(R"({"requestId":"1.a","nonce":")" + std::string(kNonce) + R"(","counter":0,"readerIndex":0})"),
       "HTTP/1.1 400 Bad Request", R"({"error":"bad_request","field":"counter"})"},
      // 43 characters of the right alphabet whose last one carries bits a 32-byte value cannot have.
      {"nonce of no 32 bytes",
       sign_post(R"({"requestId":"1.a","nonce":")" + big(42, 'A') + R"(B","counter":1,"readerIndex":0})"),
       "HTTP/1.1 400 Bad Request", R"({"error":"bad_request","field":"nonce"})"},
  };
  for (const ExchangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string request = c.request;
    // Each pass searches again from the start; host() itself contains no "$HOST", so the loop
    // ends.
    for (size_t at; (at = request.find("$HOST")) != std::string::npos;) request.replace(at, 5, host());
    for (size_t at; (at = request.find("$PORT")) != std::string::npos;) request.replace(at, 5, std::to_string(port_));
    std::string answer = exchange(request);
    EXPECT_EQ(status_line(answer), c.status);
    EXPECT_EQ(body_of(answer), c.body);
    EXPECT_NE(answer.find("Content-Length: " + std::to_string(c.name == "head" ? 4 : c.body.size()) + "\r\n"),
              std::string::npos);
  }
}

// What /sign answers is the transmit request fenu-bridge-issue would print: the same members in the same order,
// bound to the same nonce, counter, reader and correlation id, with the server's key ids, and no key bytes.
TEST_F(IssueServer, SignAnswersTheTransmitRequestTheToolWouldPrint) {
  // The members appended to the body, and the tool options that pick the same reader.
  struct SignCase {
    std::string members;
    std::vector<std::string> tool_args;
  };
  const std::vector<SignCase> cases = {
      {R"(,"readerIndex":1)", {"--reader", "1"}},
      {R"(,"readerId":"wr6DxhL74dBbdp27buXioA","bundle":[{"Name":"x"}])", {"--reader-id", "wr6DxhL74dBbdp27buXioA"}},
  };
  const std::string envelope_key = read_file(dir_ + "/env.json");
  // The 44 characters after "key":" in env.json, used only to check that the answer does not
  // contain them.
  const std::string key_text = envelope_key.substr(envelope_key.find("\"key\":\"") + 7, 44);
  const std::string pem = read_file(dir_ + "/sig.pem");
  // The first line of the PEM body after its header, taken as 64 characters, used the same way for
  // the signing key.
  const std::string pem_line = pem.substr(pem.find('\n') + 1, 64);
  for (const SignCase& c : cases) {
    SCOPED_TRACE(c.members);
    std::string answer = exchange(sign_post(body_with(c.members)));
    ASSERT_EQ(status_line(answer), "HTTP/1.1 200 OK");
    std::string ours = body_of(answer);
    // Same nonce, counter 1 and request id "1.a" as body_with puts in the server's body.
    std::vector<std::string> argv = {program_path("fenu-bridge-issue"),
                                     "sign",
                                     "--signing-key",
                                     dir_ + "/sig.pem",
                                     "--envelope-key",
                                     dir_ + "/env.json",
                                     "--nonce",
                                     kNonce,
                                     "--counter",
                                     "1",
                                     "--request",
                                     "1.a"};
    argv.insert(argv.end(), c.tool_args.begin(), c.tool_args.end());
    ProcessOptions options;
    // The tool is given "[]" on its standard input.
    options.input = "[]";
    ProcessResult tool = run_process(argv, options);
    ASSERT_EQ(tool.status, 0) << tool.err;
    // Envelope, expiry and signature value differ from run to run; everything else is the same text.
    auto masked = [](std::string text) {
      for (const char* member : {"\"a\":\"", "\"expiresAt\":", "\"value\":\""}) {
        size_t at = text.find(member);
        if (at == std::string::npos) return std::string("missing ") + member;
        at += std::strlen(member);
        size_t end = text.find_first_of("\",}", at);
        text.replace(at, end - at, "*");
      }
      return text;
    };
    // Only the tool's first line of output is compared.
    std::string tool_out = tool.out.substr(0, tool.out.find('\n'));
    EXPECT_EQ(masked(ours), masked(tool_out));
    EXPECT_EQ(ours.find(key_text), std::string::npos);
    EXPECT_EQ(ours.find(pem_line), std::string::npos);
  }
}

// One connection at a time: a client that never finishes its request is answered 408 after the server's time for
// it, and the next client is served after that.
TEST_F(IssueServer, AStalledClientDoesNotHoldTheServer) {
  // Sends the request line but never the blank line, so the server waits on this connection until
  // its time for the request runs out.
  int stalled = connect_to_server();
  ASSERT_GE(stalled, 0);
  ASSERT_EQ(send(stalled, "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL), 16);
  auto started = std::chrono::steady_clock::now();
  std::string next = exchange("GET / HTTP/1.1\r\n" + host() + "\r\n");
  EXPECT_EQ(status_line(next), "HTTP/1.1 200 OK");
  // The next client has to be answered within 9 seconds of the stalled one starting.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(9));
  // By now the 408 has already been sent, so a one-second wait is enough to collect it.
  EXPECT_EQ(status_line(read_all(stalled, 1000)), "HTTP/1.1 408 Request Timeout");
  close(stalled);
}

// In process: every allocation of a /sign answer refused in turn ends in a clean 500 (or no answer at all), and no
// block goes back to the heap holding the bundle or the private key.
TEST_F(IssueServer, SignSurvivesEachRefusedAllocationAndWipesWhatItFrees) {
  // Port 0 asks for a free port; server.port then holds the bound port, which the Host header must
  // name.
  we_issue_server server;
  ASSERT_EQ(we_issue_server_open(&server, 0, (dir_ + "/www").c_str(), (dir_ + "/sig.pem").c_str(),
                                 (dir_ + "/env.json").c_str()),
            WE_ISSUE_SERVER_OK);
  const std::string pem = read_file(dir_ + "/sig.pem");
  const std::string pem_line = pem.substr(pem.find('\n') + 1, 64);
  // A string that appears only in the bundle, so any freed block that contains it must have held
  // bundle data.
  const std::string marker = "BUNDLEMARKER0123456789";
  std::string body = body_with(R"(,"readerIndex":0,"bundle":[{"Name":")" + marker + R"("}])");
  std::string request = "POST /sign HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port) +
                        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\n\r\n" + body;
  std::string status;
  alloc_sweep_secret(
      {marker, pem_line},
      [&] {
        // A fresh response for each attempt, destroyed before the next one.
        UTF8String response;
        UTF8String_init(&response);
        bool made = we_issue_server_answer(&server, reinterpret_cast<const uint8_t*>(request.data()), request.size(),
                                           &response);
        std::string text(reinterpret_cast<const char*>(response.data), response.length);
        UTF8String_destroy(&response);
        // A false return is recorded as "no answer"; otherwise the status line is kept for the
        // check callback.
        status = made ? status_line(text) : "no answer";
        // Counts as success only when the full 200 answer was made.
        return made && status == "HTTP/1.1 200 OK";
      },
      [&](bool ok, const SweepRun& run) {
        // A run in which an allocation was refused may end with no answer or a 500; a run in which
        // nothing was refused must succeed.
        if (run.refused) {
          EXPECT_TRUE(status == "no answer" || status == "HTTP/1.1 500 Internal Server Error")
              << "budget " << run.budget << ": " << status;
        } else {
          EXPECT_TRUE(ok) << status;
        }
      });
  we_issue_server_close(&server);
}

// Exit status 1 covers options the server rejects: no envelope key, port 70000, or --bind 0.0.0.0.
// Status 2 covers inputs it cannot use: swapped key files, a missing key file or www folder, and
// the port already held by the suite's server. In every case, stdout stays empty and stderr never
// contains "PRIVATE KEY".
TEST_F(IssueServer, RefusesToStartWithoutUsableKeysFolderOrPort) {
  const std::string server = program_path("fenu-bridge-issue-server");
  const std::string sig = dir_ + "/sig.pem";
  const std::string env = dir_ + "/env.json";
  const std::string www = dir_ + "/www";
  struct StartCase {
    std::vector<std::string> args;
    int status;
  };
  const std::vector<StartCase> cases = {
      {{"--port", "0", "--www", www, "--signing-key", sig}, 1},
      {{"--port", "70000", "--www", www, "--signing-key", sig, "--envelope-key", env}, 1},
      {{"--port", "0", "--www", www, "--signing-key", sig, "--envelope-key", env, "--bind", "0.0.0.0"}, 1},
      {{"--port", "0", "--www", www, "--signing-key", env, "--envelope-key", env}, 2},
      {{"--port", "0", "--www", www, "--signing-key", sig, "--envelope-key", sig}, 2},
      {{"--port", "0", "--www", www, "--signing-key", dir_ + "/none.pem", "--envelope-key", env}, 2},
      {{"--port", "0", "--www", dir_ + "/nowhere", "--signing-key", sig, "--envelope-key", env}, 2},
      {{"--port", std::to_string(port_), "--www", www, "--signing-key", sig, "--envelope-key", env}, 2},
  };
  for (const StartCase& c : cases) {
    std::vector<std::string> argv = {server};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ProcessResult r = run_process(argv);
    // Traces with the server's stderr, so a failing row shows why it exited.
    SCOPED_TRACE(r.err);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.find("PRIVATE KEY"), std::string::npos);
  }
}

}  // namespace
