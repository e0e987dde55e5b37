/*
 * Builds callbacks that hand out a client certificate, either from a signer that keeps the key to
 * itself or by running a configured command and parsing what it prints. Building a command source
 * only reads and checks the metadata; the command first runs when the callback is called, and its
 * result is cached under a mutex until the leaf expires. The default search tries the signer, then
 * the command, and moves on only when the error is ErrCertSourceUnavailable, so each constructor
 * must map "not there" to that error and nothing else. That answer, good or bad, is then kept for
 * the life of the process.
 */
#include "client/certs/cert/cert.h"

#include <errno.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <ctime>

#include <nlohmann/json.hpp>

#include "client/certs/util/util.h"
#include "platform/checkpoint.h"
#include "platform/fmt.h"
#include "platform/init.h"
#include "platform/os.h"

namespace zb::cert {

using platform::Error;
using platform::Errorf;
using platform::NewError;
using platform::Result;

void Init() {
  ZB_INIT_ONCE({
    platform::Init();
    certs::client::Init();
  });
}

const Error& ErrCertSourceUnavailable() {
  // Allocated once and never deleted, so the reference stays usable even while other statics are
  // destroyed at exit.
  static const Error* e = new Error(NewError("certificate source is unavailable"));
  return *e;
}

std::string Certificate::ChainPEM() const {
  std::string out;
  // Each DER entry is wrapped in its own block with an empty header; an empty chain gives an empty
  // string.
  for (const std::string& der : chain) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio(b, "CERTIFICATE", "", reinterpret_cast<const unsigned char*>(der.data()),
                  static_cast<long>(der.size()));
    char* data = nullptr;
    // data points into the BIO's own buffer, so the bytes must be copied out before BIO_free.
    long n = BIO_get_mem_data(b, &data);
    out.append(data, static_cast<size_t>(n));
    BIO_free(b);
  }
  return out;
}

// ---- enterprise certificate proxy ----

Result<Source> NewEnterpriseCertificateProxySource(std::string_view config_file_path) {
  Init();
  Result<std::shared_ptr<certs::client::Key>> key = certs::client::Cred(config_file_path);
  if (!key.ok()) {
    // Only ENOENT turns into "unavailable", which lets FindDefaultSource go on to the next source.
    // Other errors pass through and end the search there.
    if (key.error().errno_value() == ENOENT) return ErrCertSourceUnavailable();
    return key.error();
  }
  std::shared_ptr<certs::client::Key> k = *key;
  // The callback holds a share of the key, and each certificate it returns holds another, so the
  // signer object outlives both. private_key_pem stays empty because the key is not in this
  // process.
  return Source([k](const CertificateRequest&) -> Result<Certificate> {
    Certificate c;
    c.chain = k->CertificateChain();
    c.signer = k;
    return c;
  });
}

// ---- secure connect ----

namespace {

// Names that are complete after one byte. Digits count, so "$12" reads the name "1" and leaves "2"
// as plain text.
bool IsShellSpecial(char c) {
  switch (c) {
    case '*':
    case '#':
    case '$':
    case '@':
    case '!':
    case '?':
    case '-': return true;
    default: return c >= '0' && c <= '9';
  }
}

bool IsNameChar(char c) {
  return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The name after a "$" and how many bytes it took; an empty name with a
// non-zero width is bad syntax, which is dropped.
std::pair<std::string_view, size_t> ShellName(std::string_view s) {
  if (s[0] == '{') {
    if (s.size() > 2 && IsShellSpecial(s[1]) && s[2] == '}') return {s.substr(1, 1), 3};
    // Between braces any bytes up to the first "}" form the name, not just name characters:
    // "{a.b}" gives "a.b" with width 5.
    for (size_t i = 1; i < s.size(); ++i) {
      if (s[i] == '}') {
        if (i == 1) return {{}, 2};
        return {s.substr(1, i - 1), i + 1};
      }
    }
    // With no closing brace only the "{" is consumed, so the text after it survives: "${ZB_X"
    // expands to "ZB_X".
    return {{}, 1};
  }
  if (IsShellSpecial(s[0])) return {s.substr(0, 1), 1};
  size_t i = 0;
  while (i < s.size() && IsNameChar(s[i])) ++i;
  // When no name character follows, this is an empty name with width 0, which tells ExpandEnv to
  // keep the "$".
  return {s.substr(0, i), i};
}

// Turns the parser's exceptions into an Error, so callers need no try block. An empty Error means
// that *out holds the parsed value.
Error JSONError(std::string_view text, nlohmann::json* out) {
  try {
    *out = nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error& e) {
    // The parser counts bytes from 1 and reports one past the last byte when the input ends too
    // early: a 27-byte text cut off inside a list fails at byte 28.
    if (e.byte > text.size()) return NewError("unexpected end of JSON input");
    return Errorf("invalid JSON at byte %d", int64_t(e.byte));
  } catch (const nlohmann::json::exception&) {
    return NewError("invalid JSON");
  }
  return Error();
}

// The program a command names: a name with a slash as it stands, else the
// first executable file of that name on $PATH.
Result<std::string> LookPath(const std::string& name) {
  if (name.empty()) return NewError("exec: no command");
  auto executable = [](const std::string& p) {
    // stat follows symbolic links, so a link to a regular file qualifies. The file type is checked
    // because a directory can pass the X_OK test too.
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  // A name with a slash is not checked here; a bad path shows up when the program is started or
  // ends.
  if (name.find('/') != std::string::npos) return name;
  std::string path = platform::Getenv("PATH");
  size_t start = 0;
  for (;;) {
    size_t end = path.find(':', start);
    std::string dir =
        path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // An empty $PATH entry means the current directory, so "/bin::/usr/bin" tries /bin, then ".",
    // then /usr/bin. An empty $PATH tries just ".".
    if (dir.empty()) dir = ".";
    std::string cand = dir + "/" + name;
    if (executable(cand)) return cand;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return Errorf("exec: %q: executable file not found in $PATH", name);
}

// Runs the command with an empty standard input and gives its standard
// output; a non-zero exit fails with "exit status N".
Result<std::string> RunOutput(const std::vector<std::string>& cmd) {
  // An empty command becomes an empty name, which LookPath rejects, so cmd[0] is never read from
  // an empty vector.
  Result<std::string> prog = LookPath(cmd.empty() ? std::string() : cmd[0]);
  if (!prog.ok()) return prog.error();
  Result<platform::Process> proc = platform::StartProcess(*prog, cmd);
  if (!proc.ok()) return proc.error();
  ::close(proc->in_fd);
  std::string out;
  char buf[16384];
  Error read_err;
  // The output is drained to end of file before waiting. Waiting first could hang: a child that
  // fills the pipe blocks in write and never exits.
  for (;;) {
    ssize_t n = ::read(proc->out_fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // A read error is held back rather than returned, so that the descriptor is still closed and
      // the child still waited for. A failed exit or a signal is reported in preference to it.
      read_err = platform::PathError("read", "|0", errno);
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(proc->out_fd);
  Result<int> status = platform::WaitProcess(proc->pid);
  if (!status.ok()) return status.error();
  if (WIFEXITED(*status) && WEXITSTATUS(*status) != 0) {
    return Errorf("exit status %d", WEXITSTATUS(*status));
  }
  if (WIFSIGNALED(*status)) {
    int sig = WTERMSIG(*status);
    const char* d = ::sigdescr_np(sig);
    // SIGKILL gets its own lower-case text, and sigdescr_np gives null for a number it does not
    // know, hence the fallback.
    return Errorf("signal: %s", std::string(sig == SIGKILL ? "killed" : d ? d : "unknown signal"));
  }
  if (read_err) return read_err;
  return out;
}

// Runs the provider command on demand and caches its certificate. The mutex covers both the cache
// and metadata_, which the first run rewrites.
class SecureConnectSource {
 public:
  SecureConnectSource(std::vector<std::string> cmd, platform::Clock clock)
      : metadata_(std::move(cmd)), clock_(std::move(clock)) {}

  Result<Certificate> GetClientCertificate() {
    // Held while the provider runs: concurrent handshakes share one run.
    std::lock_guard<std::mutex> lk(cached_cert_mutex_);
    auto now = clock_ ? clock_() : platform::SystemNow();
    // Expiry is judged at each call, with no margin: a certificate is handed out until its
    // NotAfter is reached.
    if (cached_cert_ && !IsCertificateExpired(*cached_cert_, now)) return *cached_cert_;
    // Expanded in place, so later runs use the values from the first run even if the environment
    // has changed since.
    for (std::string& arg : metadata_) arg = ExpandEnv(arg);
    Result<std::string> out = RunOutput(metadata_);
    if (!out.ok()) return out.error();
    Result<Certificate> c = X509KeyPair(*out);
    if (!c.ok()) return c.error();
    // Stored only after the run and the parse both succeed. A failure is not cached, so the next
    // call runs the command again.
    cached_cert_ = *c;
    return *c;
  }

 private:
  std::vector<std::string> metadata_;
  platform::Clock clock_;
  std::mutex cached_cert_mutex_;
  std::optional<Certificate> cached_cert_;
};

}  // namespace

std::string ExpandEnv(std::string_view s) {
  std::string out;
  // i marks the start of text not yet copied, while j looks for the next "$".
  size_t i = 0;
  for (size_t j = 0; j < s.size(); ++j) {
    // A "$" as the last byte has nothing after it to expand and goes out with the tail below.
    if (s[j] != '$' || j + 1 >= s.size()) continue;
    out.append(s.substr(i, j - i));
    auto [name, w] = ShellName(s.substr(j + 1));
    if (name.empty() && w > 0) {
      // bad syntax: dropped
    } else if (name.empty()) {
      out.push_back('$');
    } else {
      out += platform::Getenv(name);
    }
    // Skips what ShellName consumed. For "${ZB_X}y" the width is 6, so j moves from 0 to 6 and
    // copying resumes at 7, the "y". Inserted values are not scanned again in this call.
    j += w;
    i = j + 1;
  }
  if (i < s.size()) out.append(s.substr(i));
  return out;
}

std::string SecureConnectMetadataPathUnder(std::string_view home) {
  return platform::JoinPath(home, ".secureConnect", "context_aware_metadata.json");
}

Result<Source> NewSecureConnectSource(std::string_view config_file_path, platform::Clock clock) {
  std::string path(config_file_path);
  if (path.empty()) {
    Result<std::string> home = certs::util::UserDatabaseHomeDir();
    // Any failure to find the home directory counts as "unavailable", whatever its cause.
    if (!home.ok()) return ErrCertSourceUnavailable();
    path = SecureConnectMetadataPathUnder(*home);
  }
  Result<std::string> data = platform::ReadFile(path);
  if (!data.ok()) {
    if (data.error().errno_value() == ENOENT) return ErrCertSourceUnavailable();
    return data.error();
  }
  nlohmann::json j;
  Error perr = JSONError(*data, &j);
  std::vector<std::string> cmd;
  // Syntax and shape errors are gathered in perr so that they share one message prefix. A missing
  // or null member is not one of them: it leaves cmd empty and gets the "invalid config" error
  // below.
  if (!perr) {
    if (!j.is_object()) {
      perr = NewError("secure-connect metadata is not a JSON object");
    } else if (auto it = j.find("cert_provider_command"); it != j.end() && !it->is_null()) {
      if (!it->is_array()) {
        perr = NewError("member \"cert_provider_command\" is not a list of texts");
      } else {
        for (const auto& e : *it) {
          if (!e.is_string()) {
            perr = NewError("member \"cert_provider_command\" is not a list of texts");
            break;
          }
          cmd.push_back(e.get<std::string>());
        }
      }
    }
  }
  if (perr) return Errorf("cert: could not parse JSON in %q: %w", path, perr);
  if (cmd.empty()) {
    return Errorf("cert: invalid config in %q: %w", path, NewError("empty cert_provider_command"));
  }
  // The source holds a mutex and cannot be copied, while std::function needs a copyable target.
  // Sharing it also means that all copies of the callback use one cache.
  auto src = std::make_shared<SecureConnectSource>(std::move(cmd), std::move(clock));
  return Source([src](const CertificateRequest&) { return src->GetClientCertificate(); });
}

// ---- default source ----

Result<Source> FindDefaultSource(std::string_view enterprise_config_path,
                                 std::string_view secure_connect_metadata_path) {
  Result<Source> src = NewEnterpriseCertificateProxySource(enterprise_config_path);
  // A success or any error other than "unavailable" is final, so a damaged signer configuration is
  // reported instead of being hidden by the fallback.
  if (src.ok() || !src.error().Is(ErrCertSourceUnavailable())) return src;
  src = NewSecureConnectSource(secure_connect_metadata_path);
  if (src.ok() || !src.error().Is(ErrCertSourceUnavailable())) return src;
  return Source();
}

Result<Source> RememberedSource::Get() {
  // Callers return from call_once only after answer_ is filled, so reading it below needs no lock.
  // If find_ throws, the flag stays unset and the next caller searches again.
  std::call_once(once_, [this] { answer_.emplace(find_()); });
  return *answer_;
}

Result<Source> DefaultSource() {
  // Never deleted, so it can still be used during exit. Configuration files created after the
  // first call are not noticed by this process.
  static RememberedSource* remembered =
      new RememberedSource([] { return FindDefaultSource("", ""); });
  return remembered->Get();
}

// ---- certificates ----

bool IsCertificateExpired(const Certificate& cert, std::chrono::system_clock::time_point now) {
  // What cannot be judged counts as expired, which makes the caching source fetch a new
  // certificate. Only the leaf is examined; later chain entries may have expired unnoticed.
  if (cert.chain.empty()) return true;
  const std::string& der = cert.chain.front();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* leaf = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (leaf == nullptr) return true;
  time_t t = std::chrono::system_clock::to_time_t(now);
  // -1: NotAfter lies before now. 0 (an unreadable time) counts as expired.
  int cmp = X509_cmp_time(X509_get0_notAfter(leaf), &t);
  X509_free(leaf);
  return cmp <= 0;
}

// Collects certificates and a key in one pass, in whatever order they are mixed, then checks that
// the key belongs to the first certificate.
Result<Certificate> X509KeyPair(std::string_view pem) {
  Certificate c;
  EVP_PKEY* key = nullptr;
  bool skipped_key = false;
  // The BIO reads pem in place without copying, so pem must stay alive until BIO_free.
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // End of input and a malformed block both end the loop; what was collected before then is
    // still judged below.
    if (PEM_read_bio(b, &name, &header, &data, &len) != 1) break;
    std::string n(name);
    if (n == "CERTIFICATE") {
      c.chain.emplace_back(reinterpret_cast<char*>(data), static_cast<size_t>(len));
    } else if (n == "PRIVATE KEY" || n.ends_with(" PRIVATE KEY")) {
      // The first key that parses wins. One that fails leaves key null, so a later block gets a
      // try, and skipped_key remembers the failure for the error text.
      if (key == nullptr) {
        // The d2i call moves its pointer forward, so it gets a copy; data must keep the start of
        // the block for the free below.
        const unsigned char* p = data;
        key = d2i_AutoPrivateKey(nullptr, &p, len);
        if (key == nullptr) skipped_key = true;
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    // The block may be a private key: no copy of it stays in freed memory.
    OPENSSL_clear_free(data, static_cast<size_t>(len));
  }
  BIO_free(b);
  // Each failure after the loop goes through here so that key is released. It holds key by
  // reference and must not be used once key has been freed.
  auto fail = [&](const char* text) -> Result<Certificate> {
    if (key) EVP_PKEY_free(key);
    return NewError(text);
  };
  if (c.chain.empty()) {
    if (key != nullptr || skipped_key) {
      return fail(
          "tls: failed to find certificate PEM data in certificate input, but did find a private "
          "key; PEM inputs may have been switched");
    }
    return fail("tls: failed to find any PEM data in certificate input");
  }
  if (key == nullptr) {
    if (skipped_key) return fail("tls: failed to parse private key");
    return fail("tls: found a certificate rather than a key in the PEM for the private key");
  }
  const unsigned char* p = reinterpret_cast<const unsigned char*>(c.chain[0].data());
  X509* leaf = d2i_X509(nullptr, &p, static_cast<long>(c.chain[0].size()));
  if (leaf == nullptr) return fail("x509: malformed certificate");
  // EVP_PKEY_eq also gives 0 or negative values, for instance for different key types, so only 1
  // is a match. The public key belongs to leaf, so the comparison comes before X509_free.
  bool match = EVP_PKEY_eq(X509_get0_pubkey(leaf), key) == 1;
  X509_free(leaf);
  if (!match) return fail("tls: private key does not match public key");
  BIO* out = BIO_new(BIO_s_mem());
  // The key is written again without a cipher, so its users need no passphrase.
  PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(out, &data);
  c.private_key_pem.assign(data, static_cast<size_t>(n));
  // data is the BIO's own buffer, so the order is copy, wipe, free.
  OPENSSL_cleanse(data, static_cast<size_t>(n));
  BIO_free(out);
  EVP_PKEY_free(key);
  return c;
}

}  // namespace zb::cert
