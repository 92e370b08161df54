// A work folder and an audit sink that records, shared by the capability
// handler's tests.
#pragma once

#include <string>
#include <vector>

#include "base/sync.h"
#include "platform/test_util.h"
#include "providers/acp/default_capability_handler.h"

namespace kelvara::acp {

// The kind decides how the other fields read. For "file" the subject is the operation, a space and
// the path. For "permission" the status is "granted" or "refused", and error holds the scope type
// instead of a failure text.
struct AuditRecord {
  std::string kind;  // "command", "file" or "permission"
  std::string subject;
  std::string status;
  std::string error;
};

class RecordingSink : public AuditSink {
 public:
  void LogCommandExec(const base::Context&, std::string_view command, std::string_view status,
                      int64_t, std::optional<std::string_view> error) override {
    Add({"command", std::string(command), std::string(status), std::string(error.value_or(""))});
  }
  void LogFileOperation(const base::Context&, std::string_view operation, std::string_view path,
                        std::string_view status, int64_t,
                        std::optional<std::string_view> error) override {
    Add({"file", std::string(operation) + " " + std::string(path), std::string(status),
         std::string(error.value_or(""))});
  }
  void LogPermission(const base::Context&, bool granted, std::string_view tool_kind,
                     std::string_view scope_type, std::string_view) override {
    Add({"permission", std::string(tool_kind), granted ? "granted" : "refused",
         std::string(scope_type)});
  }
  // Hands out a copy made under the lock, so a caller can walk the records while another thread is
  // still logging.
  std::vector<AuditRecord> Records() {
    base::MutexLock lock(mu_);
    return records_;
  }

 private:
  void Add(AuditRecord r) {
    base::MutexLock lock(mu_);
    records_.push_back(std::move(r));
  }
  base::Mutex mu_;
  std::vector<AuditRecord> records_ KV_GUARDED_BY(mu_);
};

// A handler over a fresh work folder (links resolved, so that paths
// compare as the view reports them).
struct HandlerFixture {
  // Members are built in declaration order, whatever order is written here: work reads dir, and
  // handler reads work and sink. Moving a field below one that uses it would make that one read it
  // before it is built.
  explicit HandlerFixture(bool trust_all = false)
      : work(*platform::DefaultFileSystem().EvalSymlinks(dir.path())),
        sink(std::make_shared<RecordingSink>()),
        handler(work, trust_all, logging::Logger(), nullptr, 0, sink) {}

  // A failed ASSERT_TRUE returns from Put alone; the calling test is marked failed but runs on.
  void Put(const std::string& name, const std::string& data) {
    ASSERT_TRUE(platform::DefaultFileSystem().WriteFile(work + "/" + name, data, 0644));
  }

  platform::TempFolder dir;
  std::string work;
  std::shared_ptr<RecordingSink> sink;
  DefaultCapabilityHandler handler;
};

}  // namespace kelvara::acp
