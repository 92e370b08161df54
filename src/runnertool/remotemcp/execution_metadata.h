// What a product-tool definition says about itself in `_meta.kelvara`: who
// executes it ("runner" for a tool the runner runs itself) and the
// capability it needs. Read by the catalogue and by the evaluation checks.
#pragma once

#include <string>

#include "base/json.h"

namespace kelvara::remotemcp {

struct ExecutionKelvara {
  std::string execution;
  std::string capability;
  static constexpr auto JsonFields() {
    using T = ExecutionKelvara;
    return base::JsonRecord("remotemcp.executionKelvara",
                            base::JsonField("execution", &T::execution),
                            base::JsonField("capability", &T::capability));
  }
};
struct ExecutionMeta {
  ExecutionKelvara kelvara;
  static constexpr auto JsonFields() {
    using T = ExecutionMeta;
    return base::JsonRecord("remotemcp.executionMeta", base::JsonField("kelvara", &T::kelvara));
  }
};
struct ExecutionMetadata {
  std::string name;
  ExecutionMeta meta;
  static constexpr auto JsonFields() {
    using T = ExecutionMetadata;
    return base::JsonRecord("remotemcp.executionMetadata", base::JsonField("name", &T::name),
                            base::JsonField("_meta", &T::meta));
  }
};

}  // namespace kelvara::remotemcp
