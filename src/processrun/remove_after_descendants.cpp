/*
 * Repeats a removal supplied by the caller while the folder is still being filled, and gives up at
 * once on an error that another attempt would not cure.
 */
#include "processrun/remove_after_descendants.h"

#include <system_error>
#include <thread>

namespace kelvara::processrun {
namespace {

// A descendant still creating files shows up as one of these.
bool StillBusy(const base::Error& err) {
  if (base::Is(err, base::ErrExist())) return true;
  // An error that carries no base::Errno gives null here and counts as not busy, so it ends the
  // loop.
  const base::Errno* e = base::As<base::Errno>(err);
  return e != nullptr && e->code == static_cast<int>(std::errc::directory_not_empty);
}

}  // namespace

base::Status RemoveAfterDescendants(std::string_view path, int attempts, base::Duration interval,
                                    const std::function<base::Status(std::string_view)>& remove,
                                    const std::function<void(base::Duration)>& sleep) {
  for (int i = 0; i < attempts; ++i) {
    base::Status removed = remove(path);
    if (removed) return base::Ok();
    if (!StillBusy(removed.error())) return base::Unexpected("private native home cleanup failed");
    // With 2 attempts that both find the folder busy this runs twice, the second time just before
    // the error is returned.
    if (sleep) {
      sleep(interval);
    } else {
      std::this_thread::sleep_for(interval.ToChrono());
    }
  }
  return base::Unexpected(
      "private native home cleanup did not settle; native descendants may still be writing");
}

}  // namespace kelvara::processrun
