/*
 * Keeps the entries in a list and maps each name to its position there. Lookups and changes go
 * through the map, while List walks the list and so keeps the order. Every method that touches
 * either one holds the mutex.
 */
#include "platform/environment.h"

namespace kelvara::platform {

// From "A=1", "A=2", "junk" the list keeps "A=1" and "junk", and the map holds just A at position
// 0.
Environment::Environment(const std::vector<std::string>& entries) {
  base::MutexLock lock(mu_);
  for (const std::string& entry : entries) {
    const std::size_t eq = entry.find('=');
    if (eq != std::string::npos) {
      std::string name = entry.substr(0, eq);
      if (index_.contains(name)) continue;  // a later duplicate is shadowed for good
      index_.emplace(std::move(name), entries_.size());
    }
    entries_.push_back(entry);
  }
}

std::string Environment::Get(std::string_view name) const {
  return Lookup(name).value_or("");
}

std::optional<std::string> Environment::Lookup(std::string_view name) const {
  base::MutexLock lock(mu_);
  auto it = index_.find(std::string(name));
  if (it == index_.end()) return std::nullopt;
  const std::string& entry = entries_[it->second];
  // Skips the name and its "=": for "PATH=/bin" the value starts at offset 5.
  return entry.substr(name.size() + 1);
}

base::Status Environment::Set(std::string_view name, std::string_view value) {
  if (name.empty() || name.find('=') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos ||
      value.find('\0') != std::string_view::npos) {
    return base::Unexpected("setenv: invalid argument");
  }
  std::string entry(name);
  entry += '=';
  entry += value;
  base::MutexLock lock(mu_);
  auto it = index_.find(std::string(name));
  if (it != index_.end()) {
    entries_[it->second] = std::move(entry);
  } else {
    index_.emplace(std::string(name), entries_.size());
    entries_.push_back(std::move(entry));
  }
  return base::Ok();
}

void Environment::Unset(std::string_view name) {
  base::MutexLock lock(mu_);
  auto it = index_.find(std::string(name));
  if (it == index_.end()) return;
  // Blanked rather than erased, since erasing would shift the later positions. A name set again
  // afterwards goes to the end.
  entries_[it->second].clear();
  index_.erase(it);
}

std::vector<std::string> Environment::List() const {
  base::MutexLock lock(mu_);
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const std::string& entry : entries_) {
    if (!entry.empty()) out.push_back(entry);
  }
  return out;
}

}  // namespace kelvara::platform
