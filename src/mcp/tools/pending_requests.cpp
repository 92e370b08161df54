/*
 * Keeps unanswered questions in a map by id, shared between the asking tool and whoever answers.
 * Create hands out the same object that Get later finds, so an answer put on its queue reaches the
 * holder; Delete ends the exchange.
 */
#include "mcp/tools/pending_requests.h"

#include <utility>

#include "base/uuid.h"

namespace kelvara::tools {

KV_JSON_DEFINE(ApprovalOption);
KV_JSON_DEFINE(HumanApprovalInput);
KV_JSON_DEFINE(ApprovalRequest);
KV_JSON_DEFINE(ApprovalResponse);
KV_JSON_DEFINE(SelectionOption);
KV_JSON_DEFINE(OptionsSelectorInput);
KV_JSON_DEFINE(SelectionRequest);
KV_JSON_DEFINE(SelectionResponse);

std::shared_ptr<PendingRequest> PendingRequestStore::Create(std::string_view type, std::any data,
                                                            std::chrono::nanoseconds timeout) {
  auto request = std::make_shared<PendingRequest>();
  request->id = base::NewUUID();
  request->type = std::string(type);
  request->data = std::move(data);
  request->response = std::make_shared<base::BoundedQueue<std::any>>(1);
  request->created_at = base::Time::Now();
  // Only recorded: the store expires nothing itself, and a request stays until Delete is called.
  request->timeout_at = request->created_at.Add(timeout);
  base::WriterLock lock(mu_);
  requests_[request->id] = request;
  return request;
}

void PendingRequestStore::Delete(std::string_view id) {
  base::WriterLock lock(mu_);
  auto it = requests_.find(id);
  if (it == requests_.end()) return;
  // Others may still hold the request after the erase, so closing its queue is what tells them it
  // has ended.
  it->second->response->Close();
  requests_.erase(it);
}

std::shared_ptr<PendingRequest> PendingRequestStore::Get(std::string_view id) const {
  base::ReaderLock lock(mu_);
  auto it = requests_.find(id);
  return it == requests_.end() ? nullptr : it->second;
}

std::size_t PendingRequestStore::Size() const {
  base::ReaderLock lock(mu_);
  return requests_.size();
}

}  // namespace kelvara::tools
