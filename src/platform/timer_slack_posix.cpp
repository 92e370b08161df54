#include "platform/timer_slack.h"

#include <sys/prctl.h>

namespace kelvara::platform {

void SetTimerSlack(std::chrono::nanoseconds slack) {
  // A slack of 0 would mean "the default" to the kernel.
  const long ns = slack.count() > 0 ? static_cast<long>(slack.count()) : 1;
  (void)prctl(PR_SET_TIMERSLACK, ns, 0, 0, 0);
}

}  // namespace kelvara::platform
