/*
 * Formats a record as a text or JSON line and hands it to a writer. One class serves both formats:
 * WithAttrs formats its attributes once into a string that is pasted into each later record, and
 * WithGroup notes the group for what follows. Text repeats the group names as a key prefix, while
 * JSON has to track which objects are already open. Derived handlers are copies that share the
 * writer and its lock.
 */
#include "logging/format_handler.h"

#include <string>
#include <utility>
#include <vector>

#include "base/json_writer.h"
#include "base/sync.h"
#include "logging/json_format.h"
#include "logging/text_format.h"

namespace kelvara::logging {
namespace {

bool AllSkipped(const std::vector<Attr>& attrs) {
  for (const Attr& a : attrs) {
    if (!IsEmptyAttr(a)) return false;
  }
  return true;
}

// The writer and the lock that keeps one record's bytes together.
struct Output {
  explicit Output(std::shared_ptr<Writer> w) : writer(std::move(w)) {}
  std::shared_ptr<Writer> writer;
  base::Mutex mu;
};

enum class Format { kText, kJSON };

class FormatHandler final : public Handler {
 public:
  FormatHandler(Format format, std::shared_ptr<Writer> out, HandlerOptions options)
      : format_(format),
        options_(options),
        out_(std::make_shared<Output>(std::move(out))) {}

  // Handle does not test the level again, so callers ask here first, as the fan-out does.
  bool Enabled(Level level) const override { return level >= options_.level; }

  base::Status Handle(const Record& record) const override {
    std::string buf;
    buf.reserve(256);
    if (format_ == Format::kText) {
      FormatText(buf, record);
    } else {
      FormatJSON(buf, record);
    }
    // Formatting is finished by now, so the lock is held for the write alone.
    base::MutexLock lock(out_->mu);
    // A null writer is accepted at construction and turns into an error on each record handled.
    if (out_->writer == nullptr) return base::Unexpected("log handler has no writer");
    KV_ASSIGN_OR_RETURN(const size_t n, out_->writer->Write(buf));
    // A write can succeed and still take fewer bytes than given; the line is then cut, which
    // counts as a failure.
    if (n < buf.size()) return base::Unexpected(ErrShortWrite());
    return base::Ok();
  }

  HandlerPtr WithAttrs(std::vector<Attr> attrs) const override {
    // The copy shares `out_` but has its own strings, so the appends below leave this handler as
    // it was.
    auto h = std::make_shared<FormatHandler>(*this);
    // Going on would open the pending JSON groups with nothing to put in them, leaving `"g":{}` in
    // later records.
    if (AllSkipped(attrs)) return h;
    if (format_ == Format::kText) {
      // The current prefix is baked into the text, so a group added later does not qualify these
      // attributes.
      for (const Attr& a : attrs) AppendTextAttr(h->preformatted_, a, prefix_);
    } else {
      bool first = h->OpenGroups(h->preformatted_);
      for (const Attr& a : attrs) AppendJSONAttr(h->preformatted_, a, first);
    }
    return h;
  }

  HandlerPtr WithGroup(std::string name) const override {
    auto h = std::make_shared<FormatHandler>(*this);
    // An empty name would otherwise add a bare dot to the text keys and an object with an empty
    // key to the JSON.
    if (name.empty()) return h;
    h->prefix_ += name;
    h->prefix_ += '.';
    h->groups_.push_back(std::move(name));
    return h;
  }

 private:
  void FormatText(std::string& buf, const Record& record) const {
    if (!record.time.IsZero()) {
      buf.append("time=");
      AppendTextTime(buf, record.time);
      buf.push_back(' ');
    }
    buf.append("level=");
    buf.append(LevelString(record.level));
    buf.append(" msg=");
    AppendTextString(buf, record.message);
    buf.append(preformatted_);
    for (const Attr& a : record.attrs) AppendTextAttr(buf, a, prefix_);
    buf.push_back('\n');
  }

  static void AppendTextAttr(std::string& buf, const Attr& a,
                             const std::string& prefix) {
    if (IsEmptyAttr(a)) return;
    if (a.value.kind() == Value::Kind::kGroup) {
      // A group `req` under the prefix "g." passes "g.req." down, so its member id=7 is written as
      // ` g.req.id=7`. An empty key adds no part, and the members keep the outer prefix.
      const std::string inner = a.key.empty() ? prefix : prefix + a.key + ".";
      for (const Attr& member : a.value.group_value()) {
        AppendTextAttr(buf, member, inner);
      }
      return;
    }
    buf.push_back(' ');
    if (prefix.empty()) {
      AppendTextString(buf, a.key);
    } else {
      // Prefix and key are quoted as one string, so quotes enclose the whole dotted key.
      AppendTextString(buf, prefix + a.key);
    }
    buf.push_back('=');
    AppendTextValue(buf, a.value);
  }

  void FormatJSON(std::string& buf, const Record& record) const {
    buf.push_back('{');
    if (!record.time.IsZero()) {
      buf.append("\"time\":");
      base::AppendJsonString(buf, record.time.FormatRFC3339Nano());
      buf.push_back(',');
    }
    // LevelString returns one of four plain words with nothing to escape, so the quotes are
    // written by hand.
    buf.append("\"level\":\"");
    buf.append(LevelString(record.level));
    buf.append("\",\"msg\":");
    base::AppendJsonString(buf, record.message);
    buf.append(preformatted_);
    // With `g` open in preformatted_ and `h` pending, a record without attributes closes one
    // object and never mentions `h`. With b=2 it opens `h` too, `open` becomes 2, and `}}` comes
    // before the record's own brace. The count is local, as the handler must stay unchanged for
    // the next record.
    size_t open = opened_groups_;
    if (!AllSkipped(record.attrs)) {
      // Right after a group opens, the next attribute is its first.
      bool first = opened_groups_ < groups_.size();
      for (size_t i = opened_groups_; i < groups_.size(); ++i) {
        buf.push_back(',');
        base::AppendJsonString(buf, groups_[i]);
        buf.append(":{");
      }
      open = groups_.size();
      for (const Attr& a : record.attrs) AppendJSONAttr(buf, a, first);
    }
    buf.append(open, '}');
    buf.append("}\n");
  }

  // Opens in `buf` the groups not opened yet; returns whether the next
  // attribute is the first of its object.
  bool OpenGroups(std::string& buf) {
    if (opened_groups_ == groups_.size()) return false;
    for (; opened_groups_ < groups_.size(); ++opened_groups_) {
      // The comma is right even for the first group, because `msg` or an earlier attribute or
      // group member comes before it.
      buf.push_back(',');
      base::AppendJsonString(buf, groups_[opened_groups_]);
      buf.append(":{");
    }
    return true;
  }

  Format format_;
  HandlerOptions options_;
  std::shared_ptr<Output> out_;
  // Attributes added so far, already formatted: text " k=v", JSON ',"k":v'
  // (JSON groups opened here stay open until the record ends).
  std::string preformatted_;
  std::vector<std::string> groups_;
  // Text key prefix of the groups: "g1.g2.".
  std::string prefix_;
  // JSON groups already opened in preformatted_.
  size_t opened_groups_ = 0;
};

}  // namespace

HandlerPtr NewTextHandler(std::shared_ptr<Writer> out, HandlerOptions options) {
  return std::make_shared<FormatHandler>(Format::kText, std::move(out), options);
}

HandlerPtr NewJSONHandler(std::shared_ptr<Writer> out, HandlerOptions options) {
  return std::make_shared<FormatHandler>(Format::kJSON, std::move(out), options);
}

}  // namespace kelvara::logging
