// A child program for the online client's end-to-end tests.
//   json <file>         parse the file's bytes under the environment's locale; print
//                       "ok " + the compact text (exit 0) or "error " + the message (exit 1)
//   store-loop <dir>    save "doc" and queue one write per round, printing "seq N" after
//                       each queued write, until killed
//   store-show <dir>    print "doc " + the stored "doc" and "ops " + the queued seqs
#include <clocale>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include <unistd.h>

#include "qnet/json.h"
#include "qnet/local_store.h"

namespace {
using qnet::json::Value;

int Json(const char* file) {
  std::setlocale(LC_ALL, "");
  std::ifstream in(file, std::ios::binary);
  if (!in) return 2;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return 2;
  qnet::json::ParseResult r = qnet::json::Parse(text);
  if (!r.ok) {
    std::printf("error %s\n", r.error.c_str());
    return 1;
  }
  std::printf("ok %s\n", r.value.Serialize().c_str());
  return 0;
}

int StoreLoop(const char* dir) {
  qnet::LocalStore store;
  if (!store.Open(dir)) return 1;
  for (int64_t n = 1;; ++n) {
    Value doc = Value::Object();
    doc.Set("n", Value::Int(n));
    doc.Set("pad", Value::String(std::string(size_t(n * 7919 % 300000), char('a' + n % 26))));
    store.Save("doc", doc);
    Value op = Value::Object();
    op.Set("kind", Value::String("unlock"));
    op.Set("title", Value::String("4d5307a2"));
    Value ids = Value::Array();
    ids.Push(Value::Int(n));
    op.Set("ids", std::move(ids));
    if (uint64_t seq = store.Enqueue(std::move(op))) {
      // One unbuffered write, so a kill never leaves half a line.
      std::string line = "seq " + std::to_string(seq) + "\n";
      if (::write(STDOUT_FILENO, line.data(), line.size()) != ssize_t(line.size())) return 1;
    }
  }
}

int StoreShow(const char* dir) {
  qnet::LocalStore store;
  if (!store.Open(dir)) {
    std::printf("open failed\n");
    return 1;
  }
  std::string seqs;
  for (const auto& q : store.PendingOps()) {
    if (!seqs.empty()) seqs += ',';
    seqs += std::to_string(q.seq);
  }
  std::printf("doc %s\nops %s\n", store.Load("doc").Serialize().c_str(),
              seqs.empty() ? "-" : seqs.c_str());
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  std::string mode = argv[1];
  if (mode == "json") return Json(argv[2]);
  if (mode == "store-loop") return StoreLoop(argv[2]);
  if (mode == "store-show") return StoreShow(argv[2]);
  return 2;
}
