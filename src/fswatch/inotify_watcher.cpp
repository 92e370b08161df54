// inotify behind Watcher: a table of watch descriptor to folder turns each
// event into a path.
#include <map>

#include "fswatch/watcher.h"
#include "platform/inotify.h"

namespace kelvara::fswatch {
namespace {

using namespace platform;  // the kIn* bits

constexpr uint32_t kWatchMask = kInCreate | kInMovedTo | kInModify | kInDelete | kInDeleteSelf | kInMovedFrom |
                                kInMoveSelf | kInAttrib | kInOnlyDir | kInDontFollow;

uint32_t OpsOf(uint32_t mask) {
  uint32_t ops = 0;
  if (mask & (kInCreate | kInMovedTo)) ops |= kOpCreate;
  if (mask & kInModify) ops |= kOpWrite;
  if (mask & (kInDelete | kInDeleteSelf)) ops |= kOpRemove;
  if (mask & (kInMovedFrom | kInMoveSelf)) ops |= kOpRename;
  if (mask & kInAttrib) ops |= kOpChmod;
  return ops;
}

bool Below(std::string_view path, std::string_view folder) {
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

class InotifyWatcher final : public Watcher {
 public:
  explicit InotifyWatcher(std::unique_ptr<Inotify> in) : in_(std::move(in)) {}

  base::Status Add(std::string_view folder) override {
    if (in_ == nullptr) return base::Unexpected(base::ErrClosed());
    KV_ASSIGN_OR_RETURN(const int wd, in_->AddWatch(folder, kWatchMask));
    // A folder met again (moved within the tree) keeps its descriptor.
    folders_[wd] = std::string(folder);
    return base::Ok();
  }

  std::vector<std::string> WatchList() const override {
    std::vector<std::string> out;
    out.reserve(folders_.size());
    for (const auto& [wd, folder] : folders_) out.push_back(folder);
    return out;
  }

  base::Result<WatcherBatch> Next(const base::Context& ctx) override {
    if (in_ == nullptr) return base::Unexpected(base::ErrClosed());
    KV_ASSIGN_OR_RETURN(std::vector<InotifyEvent> raw, in_->Read(ctx));
    // Every path of the read is resolved before the caller adds folders,
    // so a folder moved and registered again is not named by its new path
    // in its own move event.
    WatcherBatch batch;
    for (const InotifyEvent& ev : raw) Translate(ev, batch);
    return batch;
  }

  base::Status Close() override {
    if (in_ == nullptr) return base::Unexpected(base::ErrClosed());
    in_.reset();
    folders_.clear();
    return base::Ok();
  }

 private:
  void Translate(const InotifyEvent& ev, WatcherBatch& batch) {
    if (ev.mask & kInQueueOverflow) {
      batch.errors.emplace_back("inotify: event queue overflowed, events were lost");
      return;
    }
    auto it = folders_.find(ev.wd);
    if (it == folders_.end()) return;
    if (ev.mask & kInIgnored) {
      folders_.erase(it);
      return;
    }
    const std::string folder = it->second;
    std::string path = ev.name.empty() ? folder : folder + "/" + ev.name;
    if (const uint32_t ops = OpsOf(ev.mask); ops != 0) batch.events.push_back({std::move(path), ops});
    if (ev.mask & kInMoveSelf) Forget(folder);
  }

  // A folder moved away: its watches (and those below it) would name the
  // old paths, so they go; a move within the tree registers them again.
  void Forget(const std::string& folder) {
    for (auto it = folders_.begin(); it != folders_.end();) {
      if (it->second == folder || Below(it->second, folder)) {
        (void)in_->RemoveWatch(it->first);
        it = folders_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::unique_ptr<Inotify> in_;
  std::map<int, std::string> folders_;
};

}  // namespace

base::Result<std::unique_ptr<Watcher>> NewSystemWatcher() {
  KV_ASSIGN_OR_RETURN(std::unique_ptr<Inotify> in, Inotify::Open());
  return std::unique_ptr<Watcher>(std::make_unique<InotifyWatcher>(std::move(in)));
}

}  // namespace kelvara::fswatch
