/*
 * Records observations and writes all metrics as text. Callers get a child from a family and
 * update its atomics; Registry::Render later walks the families in order, and each appends its
 * header and samples to one string. The registry's lock is held for the whole walk, and families
 * with children take their own lock inside it, so code that holds a family's lock must not call
 * into the registry.
 */
#include "metrics/metrics.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace orv::metrics {

namespace {

// Works in one pass, so a backslash added as an escape is not escaped again: a"b becomes a\"b with
// quotes set and stays a"b without.
std::string escape(std::string_view v, bool quotes) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quotes) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string EscapeLabelValue(std::string_view v) { return escape(v, true); }
std::string EscapeHelp(std::string_view v) { return escape(v, false); }

std::string FormatValue(double v) {
  // NaN and the infinities must be dealt with before the cast to int64_t below, which is undefined
  // for them.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Below 1e15 a double holds whole numbers exactly and they fit int64_t. Without this case 60
  // would come out of the loop below as 6e+01.
  if (v == std::trunc(v) && std::fabs(v) < 1e15) return std::to_string(static_cast<int64_t>(v));
  // the shortest form that reads back the same (17 digits always do)
  char buf[32];
  for (int prec = 1; prec <= 17; ++prec) {
    // One digit of 0.025 does not read back as the same value, two digits do, so the loop stops
    // there with "0.025".
    std::snprintf(buf, sizeof buf, "%.*g", prec, v);
    if (std::strtod(buf, nullptr) == v) break;
  }
  return buf;
}

// There is one bucket more than there are bounds, for values above the last bound.
Histogram::Histogram(const std::vector<double>& bounds)
    : bounds_(bounds), buckets_(new std::atomic<uint64_t>[bounds.size() + 1]) {
  for (size_t i = 0; i <= bounds_.size(); ++i) buckets_[i].store(0, std::memory_order_relaxed);
}

void Histogram::Observe(double v) {
  // the first bound not below v: "le" is inclusive
  const size_t i = static_cast<size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin());
  // With bounds {1, 5}, the value 1 goes to bucket 0, 3 to bucket 1 and 7 to bucket 2, the +Inf
  // one. A single bucket is raised; Read() does the accumulating.
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(v, std::memory_order_relaxed);
}

Histogram::Totals Histogram::Read() const {
  Totals t;
  t.cumulative.resize(bounds_.size() + 1);
  uint64_t running = 0;
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    // Buckets {2, 0, 3} become {2, 2, 5}, and the last entry is the count.
    running += buckets_[i].load(std::memory_order_relaxed);
    t.cumulative[i] = running;
  }
  t.sum = sum_.load(std::memory_order_relaxed);
  return t;
}

Histogram& HistogramFamily::With(std::initializer_list<std::string_view> values) {
  // Search and insertion happen under one hold of the lock, so two threads asking for the same new
  // label values get the same child.
  misc::MutexLock lk(m_);
  for (auto& c : children_) {
    if (std::equal(c.values.begin(), c.values.end(), values.begin(), values.end())) return c.metric;
  }
  // The child refers to the family's bounds_, not to a copy. A deque does not move its elements
  // when it grows at the end, so histograms handed out earlier stay where they are.
  Child& c = children_.emplace_back(bounds_);
  c.values.assign(values.begin(), values.end());
  c.values.resize(labels_.size());
  return c.metric;
}

void HistogramFamily::Render(std::string& out) const {
  header(out);
  misc::MutexLock lk(m_);
  for (const auto& c : children_) {
    // One snapshot supplies all lines of the child, so the +Inf bucket and _count agree even while
    // other threads observe.
    const Histogram::Totals t = c.metric.Read();
    for (size_t i = 0; i < bounds_.size(); ++i) {
      sample(out, "_bucket", c.values, FormatValue(bounds_[i]), std::to_string(t.cumulative[i]));
    }
    sample(out, "_bucket", c.values, "+Inf", std::to_string(t.cumulative.back()));
    sample(out, "_sum", c.values, "", FormatValue(t.sum));
    sample(out, "_count", c.values, "", std::to_string(t.cumulative.back()));
  }
}

void FamilyBase::header(std::string& out) const {
  // Indexed by Kind, so the order here must match the enumerators.
  static const char* const types[] = {" counter\n", " gauge\n", " histogram\n"};
  out.append("# HELP ").append(name_).append(" ").append(EscapeHelp(help_)).append("\n");
  out.append("# TYPE ").append(name_).append(types[static_cast<int>(kind_)]);
}

void FamilyBase::sample(std::string& out, const std::vector<std::string>& values, std::string_view value) const {
  sample(out, "", values, "", value);
}

void FamilyBase::sample(std::string& out, std::string_view suffix, const std::vector<std::string>& values,
                        std::string_view le, std::string_view value) const {
  out.append(name_).append(suffix);
  // Without labels and bound the braces are left out, as in: process_threads 12. A bucket line
  // reads: orv_dial_duration_seconds_bucket{outcome="failed",le="0.5"} 4.
  if (!labels_.empty() || !le.empty()) {
    out.push_back('{');
    for (size_t i = 0; i < labels_.size(); ++i) {
      if (i) out.push_back(',');
      out.append(labels_[i]).append("=\"").append(EscapeLabelValue(i < values.size() ? values[i] : "")).append("\"");
    }
    if (!le.empty()) out.append(labels_.empty() ? "" : ",").append("le=\"").append(le).append("\"");
    out.push_back('}');
  }
  out.push_back(' ');
  out.append(value).push_back('\n');
}

void Collected::Render(std::string& out) const {
  header(out);
  // The callback runs on the rendering thread. An empty result leaves the header lines alone in
  // the output.
  for (const Sample& s : read_()) sample(out, s.values, FormatValue(s.value));
}

void Registry::add(std::unique_ptr<FamilyBase> f) {
  misc::MutexLock lk(m_);
  families_.push_back(std::move(f));
}

HistogramFamily& Registry::AddHistogram(std::string name, std::string help, std::vector<std::string> labels,
                                        std::vector<double> bounds) {
  auto f = std::make_unique<HistogramFamily>(std::move(name), std::move(help), std::move(labels), std::move(bounds));
  // Taken before the move, and still valid after it: the object keeps its address when ownership
  // passes to the registry, which has no way to remove a family.
  HistogramFamily& ref = *f;
  add(std::move(f));
  return ref;
}

void Registry::AddCollected(std::string name, std::string help, Kind kind, std::vector<std::string> labels,
                            std::function<std::vector<Collected::Sample>()> read) {
  add(std::make_unique<Collected>(std::move(name), std::move(help), kind, std::move(labels), std::move(read)));
}

std::string Registry::Render() const {
  std::string out;
  misc::MutexLock lk(m_);
  for (const auto& f : families_) f->Render(out);
  return out;
}

}  // namespace orv::metrics
