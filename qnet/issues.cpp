// The issue tracker: reports with their attachments (withdrawn when one fails), downloads
// of attachments, plain deletes and state changes, and reads of one issue or a list.
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "qnet/client_impl.h"
#include "qnet/client_reads.h"
#include "runtime/host/io/file_io.h"

namespace qnet {

namespace {
using json::Kind;
using json::Value;

// Applies to the raw file transfers in both directions; the JSON requests go through Call, which
// is given no timeout here.
constexpr int64_t kTransferTimeoutMs = 60000;

// The whole file; false when it cannot be opened, a read fails, or it holds nothing.
bool ReadWholeBinary(const std::string& path, std::string& out) {
  out.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[65536];
  bool good = true;
  for (;;) {
    // One read may return less than the buffer holds, so the loop goes on until read gives 0, the
    // end of the file. A read interrupted by a signal (EINTR) is simply repeated.
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n > 0) {
      out.append(buf, size_t(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      good = false;
      break;
    }
  }
  ::close(fd);
  // An empty file counts as a failure, so PerformIssueOp reports it as unreadable_file just like a
  // missing one.
  return good && !out.empty();
}

// The bytes under "<path>.part", on the disk before anything renames them: a power cut
// must never leave an empty file under the final name.
bool WritePart(const std::string& part, std::string_view bytes) {
  // O_TRUNC discards what an interrupted earlier download may have left under the same name.
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool good = WriteAll(fd, bytes) && ::fsync(fd) == 0;
  // The descriptor is closed even after a failed write, and an error from close also makes the
  // result false, since some file systems report a write error only there.
  if (::close(fd) != 0) good = false;
  return good;
}

// The text fields are sent even when empty, while title_id, captured_at and system are left out
// when unset.
Value ReportBody(const Client::IssueDraft& d) {
  Value body = Value::Object();
  body.Set("game_version", Value::String(d.game_version));
  body.Set("title", Value::String(d.title));
  body.Set("summary", Value::String(d.summary));
  body.Set("steps", Value::String(d.steps));
  if (d.title_id != 0) body.Set("title_id", Value::String(HexU32(d.title_id)));
  if (!d.captured_at.empty()) body.Set("captured_at", Value::String(d.captured_at));
  if (!d.system.empty()) {
    // The text is parsed so that it is sent as nested JSON, not as a quoted string. Text that does
    // not parse is left out, and the report goes without it.
    json::ParseResult system = json::Parse(d.system);
    if (system.ok) body.Set("system", std::move(system.value));
  }
  return body;
}
}  // namespace

// Works on bytes, not characters: letters, digits and - . _ ~ stay, and every other byte becomes %
// and two hex digits. "a b/c" gives "a%20b%2Fc", and a two-byte UTF-8 letter becomes two escapes.
std::string UrlEncode(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Unsigned, because a negative char would make c >> 4 a negative index into kHex.
    const uint8_t c = uint8_t(ch);
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Tolerates missing members: a lookup that fails yields the shared null, and the accessors then
// return their defaults. An id of 0 therefore means that the reply carried no usable id, which
// PerformIssueOp relies on.
Client::Issue ParseIssue(const Value& v) {
  Client::Issue issue;
  issue.id = v["id"].AsInt(0);
  uint32_t title = 0;
  if (HexMember32(v["title_id"], title)) issue.title_id = title;
  issue.game_version = TextOf(v["game_version"]);
  issue.title = TextOf(v["title"]);
  issue.summary = TextOf(v["summary"]);
  issue.steps = TextOf(v["steps"]);
  issue.state = TextOf(v["state"]);
  issue.created_at = TextOf(v["created_at"]);
  issue.captured_at = TextOf(v["captured_at"]);
  issue.mine = v["mine"].AsBool(false);
  issue.gamertag = TextOf(v["gamertag"]);
  // Kept as JSON text, the form that ReportBody parses again when sending.
  if (v["system"].kind == Kind::kObject) issue.system = v["system"].Serialize();
  for (const Value& f : v["files"].items) {
    Client::IssueAttachment a;
    a.name = TextOf(f["name"]);
    a.content_type = TextOf(f["content_type"]);
    a.size = f["size"].AsInt(0);
    issue.files.push_back(std::move(a));
  }
  return issue;
}

// The operation is recognised by its fields, in this order: a draft is a report, a save_path is a
// download, then the method tells a change from a read. The download test must precede the read,
// because both use GET. Every branch only fills result, and the one StoreResult at the end files
// it, for failures as well.
void Client::Impl::PerformIssueOp(SessionOp op) {
  IssueResult result;
  if (op.issue_draft) {
    const IssueDraft& draft = *op.issue_draft;
    const Value body = ReportBody(draft);
    Response created = Call("POST", "/v1/issues", &body);
    if (!Succeeded(created)) {
      FailFromResponse(created, result.error, result.status);
    } else if (json::ParseResult parsed = json::Parse(created.body); !parsed.ok) {
      result.error = "bad_response";
    } else {
      result.issue = ParseIssue(parsed.value);
      result.ok = true;
    }
    // Files go up one at a time, and the first failure clears ok, which ends the loop. With three
    // files and the second unreadable, the third is never tried and result.file names the second.
    for (size_t i = 0; result.ok && i < draft.files.size(); ++i) {
      const IssueFile& file = draft.files[i];
      std::string bytes;
      if (!ReadWholeBinary(file.path, bytes)) {
        result.ok = false;
        result.error = "unreadable_file";
        result.file = file.name;
        break;
      }
      // RequestRaw is called directly rather than through Call, so the current token is handed to
      // the transport before each transfer.
      transport.set_bearer(access_token);
      // Encoded, a name holding "/", "..", "?" or "#" still names this issue's file.
      Response up = transport.RequestRaw(
          "PUT", "/v1/issues/" + std::to_string(result.issue.id) + "/files/" + UrlEncode(file.name),
          bytes, "application/octet-stream", kTransferTimeoutMs);
      if (!Succeeded(up)) {
        result.ok = false;
        FailFromResponse(up, result.error, result.status);
        result.file = file.name;
      }
    }
    if (!result.ok) {
      // An id other than 0 means the issue was created before a file failed, so it is deleted
      // again. The answer to that delete is not looked at. The issue is then reset, so the caller
      // does not receive the id of a withdrawn report; error, status and file still describe the
      // original failure.
      if (result.issue.id != 0) {
        Call("DELETE", "/v1/issues/" + std::to_string(result.issue.id), nullptr);
        result.issue = Issue();
      }
      Log(LogLevel::kWarning, "bug report not sent: " + result.error);
    }
  } else if (!op.save_path.empty()) {
    transport.set_bearer(access_token);
    Response got =
        transport.RequestRaw("GET", op.path, "", "application/octet-stream", kTransferTimeoutMs);
    if (!Succeeded(got)) {
      FailFromResponse(got, result.error, result.status);
    } else {
      const std::string part = op.save_path + ".part";
      // The body goes to the .part name first, so a failed write leaves the file at save_path as
      // it was.
      bool saved = WritePart(part, got.body);
      if (saved && std::rename(part.c_str(), op.save_path.c_str()) != 0) {
        std::error_code ec;
        std::filesystem::remove(op.save_path, ec);
        saved = std::rename(part.c_str(), op.save_path.c_str()) == 0;
      }
      if (!saved) {
        result.error = "unwritable_file";
        result.file = op.save_path;
        // Status 0 tells a local disk failure from a refusal by the server, which carries the HTTP
        // status.
        result.status = 0;
      } else {
        result.ok = true;
        result.status = got.status;
        result.path = op.save_path;
      }
    }
  } else if (op.method == "DELETE" || op.method == "PATCH") {
    // Without has_body a null pointer is passed, so a body that is set without the flag would not
    // be sent.
    Response r = Call(op.method, op.path, op.has_body ? &op.body : nullptr);
    if (!Succeeded(r)) {
      FailFromResponse(r, result.error, result.status);
    } else {
      result.ok = true;
      result.status = r.status;
    }
  } else {
    Response r = Call("GET", op.path, nullptr);
    if (!Succeeded(r)) {
      FailFromResponse(r, result.error, result.status);
    } else if (json::ParseResult parsed = json::Parse(r.body); !parsed.ok) {
      result.error = "bad_response";
    } else {
      result.status = r.status;
      // The shape of the reply decides: an "issues" member makes it a list, which may be empty and
      // still succeeds. Anything else must be a single issue with an id other than 0, or it is a
      // bad_response.
      if (parsed.value.Has("issues")) {
        for (const Value& e : parsed.value["issues"].items) result.issues.push_back(ParseIssue(e));
        result.ok = true;
      } else {
        result.issue = ParseIssue(parsed.value);
        result.ok = result.issue.id != 0;
        if (!result.ok) result.error = "bad_response";
      }
    }
  }
  StoreResult(issue_results, kResultCap, op, std::move(result));
}

namespace {
Client::Impl::SessionOp IssueOp(const char* method, std::string path) {
  Client::Impl::SessionOp op;
  op.method = method;
  op.path = std::move(path);
  op.kind = kIssue;
  return op;
}

// A list query: limit and offset, the text filter always (empty or not), the title only
// when one is named.
std::string ListQuery(int limit, int offset, const char* filter, const std::string& text,
                      uint32_t title_id) {
  // With limit 20, offset 40, filter "q" and text "save bug" this gives
  // "?limit=20&offset=40&q=save%20bug". Only the text is encoded; filter must already be fit for a
  // URL.
  std::string q = "?limit=" + std::to_string(limit) + "&offset=" + std::to_string(offset) + "&" +
                  filter + "=" + UrlEncode(text);
  if (title_id != 0) q += "&title=" + HexU32(title_id);
  return q;
}

// The base must end in a slash: "/v1/issues/" and 42 give "/v1/issues/42".
std::string IssuePath(const char* base, int64_t id) { return base + std::to_string(id); }
}  // namespace

uint64_t Client::ReportIssue(const IssueDraft& draft) {
  Impl::SessionOp op = IssueOp("POST", "/v1/issues");
  // The draft is copied, so the caller may change or destroy its own as soon as this returns.
  // Having a draft is what selects the report branch; the path given above is not read there.
  op.issue_draft = std::make_shared<const IssueDraft>(draft);
  return impl_->EnqueueSessionOp(std::move(op));
}

// Replies to this and to DevListIssues take the list form, so they fill result.issues, not
// result.issue.
uint64_t Client::SearchIssues(const std::string& query, uint32_t title_id, int limit, int offset) {
  return impl_->EnqueueSessionOp(
      IssueOp("GET", "/v1/issues" + ListQuery(limit, offset, "q", query, title_id)));
}

uint64_t Client::DeleteIssue(int64_t id) {
  return impl_->EnqueueSessionOp(IssueOp("DELETE", IssuePath("/v1/issues/", id)));
}

uint64_t Client::DevListIssues(const std::string& state, uint32_t title_id, int limit, int offset) {
  return impl_->EnqueueSessionOp(
      IssueOp("GET", "/v1/dev/issues" + ListQuery(limit, offset, "state", state, title_id)));
}

uint64_t Client::DevGetIssue(int64_t id) {
  return impl_->EnqueueSessionOp(IssueOp("GET", IssuePath("/v1/dev/issues/", id)));
}

uint64_t Client::DevSaveIssueFile(int64_t id, const std::string& name, const std::string& dest) {
  // Encoded, the name stays one path segment of this issue.
  Impl::SessionOp op =
      IssueOp("GET", IssuePath("/v1/dev/issues/", id) + "/files/" + UrlEncode(name));
  // A non-empty save_path is what turns this GET into a download to dest; with an empty dest the
  // reply would be parsed as JSON instead.
  op.save_path = dest;
  return impl_->EnqueueSessionOp(std::move(op));
}

uint64_t Client::DevSetIssueState(int64_t id, const std::string& state) {
  Impl::SessionOp op = IssueOp("PATCH", IssuePath("/v1/dev/issues/", id));
  op.body = Value::Object();
  op.body.Set("state", Value::String(state));
  // Needed for PerformIssueOp to pass the body on.
  op.has_body = true;
  return impl_->EnqueueSessionOp(std::move(op));
}

uint64_t Client::DevDeleteIssue(int64_t id) {
  return impl_->EnqueueSessionOp(IssueOp("DELETE", IssuePath("/v1/dev/issues/", id)));
}

}  // namespace qnet
