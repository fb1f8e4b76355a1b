// Counters, gauges and histograms for an operator to scrape, in the
// Prometheus text format. Values are relaxed atomics: an increment costs one
// atomic add and takes no lock. A family has a fixed list of label names; a
// child (one set of label values) is made on first use and lives as long as
// the family, so callers on hot paths keep the reference that With() returns.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "misc/mutex.hpp"

namespace orv::metrics {

class Counter {
 public:
  void Inc(uint64_t n = 1) { v_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> v_{0};
};

class Gauge {
 public:
  void Add(int64_t n) { v_.fetch_add(n, std::memory_order_relaxed); }
  void Inc() { Add(1); }
  void Dec() { Add(-1); }
  void Set(int64_t n) { v_.store(n, std::memory_order_relaxed); }
  int64_t Value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> v_{0};
};

// Observations counted by the smallest upper bound ("le") they do not
// exceed, with their sum. An observation finds its bucket among the bounds
// and makes two relaxed atomic adds (its bucket and the sum); the count is
// the buckets' total, so a scrape never shows a count that disagrees with the
// buckets.
class Histogram {
 public:
  // `bounds`: ascending, finite; the +Inf bucket is implied. Kept by the
  // family, which outlives its children.
  explicit Histogram(const std::vector<double>& bounds);
  void Observe(double v);

  struct Totals {
    std::vector<uint64_t> cumulative;  // per bound, then +Inf (= count)
    double sum = 0;
  };
  Totals Read() const;

 private:
  const std::vector<double>& bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> buckets_;  // per bound, then +Inf
  std::atomic<double> sum_{0};
};

enum class Kind { Counter, Gauge, Histogram };

class FamilyBase {
 public:
  FamilyBase(std::string name, std::string help, Kind kind, std::vector<std::string> labels)
      : name_(std::move(name)), help_(std::move(help)), kind_(kind), labels_(std::move(labels)) {}
  virtual ~FamilyBase() = default;
  const std::string& Name() const { return name_; }
  // "# HELP", "# TYPE" and one sample line per child, in the order made.
  virtual void Render(std::string& out) const = 0;

 protected:
  void header(std::string& out) const;
  void sample(std::string& out, const std::vector<std::string>& values, std::string_view value) const;
  // A line of a histogram: the family's name with `suffix` ("_bucket",
  // "_sum", "_count") and, when `le` is not empty, the bucket's bound.
  void sample(std::string& out, std::string_view suffix, const std::vector<std::string>& values, std::string_view le,
              std::string_view value) const;
  const std::string name_, help_;
  const Kind kind_;
  const std::vector<std::string> labels_;
};

// A family of counters or gauges. With() takes one value per label name, in
// the family's order.
template <class M>
class Family final : public FamilyBase {
 public:
  Family(std::string name, std::string help, std::vector<std::string> labels)
      : FamilyBase(std::move(name), std::move(help), std::is_same_v<M, Counter> ? Kind::Counter : Kind::Gauge,
                   std::move(labels)) {}

  M& With(std::initializer_list<std::string_view> values) {
    misc::MutexLock lk(m_);
    for (auto& c : children_) {
      if (std::equal(c.values.begin(), c.values.end(), values.begin(), values.end())) return c.metric;
    }
    Child& c = children_.emplace_back();
    c.values.assign(values.begin(), values.end());
    c.values.resize(labels_.size());
    return c.metric;
  }

  void Render(std::string& out) const override {
    header(out);
    misc::MutexLock lk(m_);
    for (const auto& c : children_) sample(out, c.values, std::to_string(c.metric.Value()));
  }

 private:
  struct Child {
    std::vector<std::string> values;
    M metric;
  };
  mutable misc::Mutex m_;
  std::deque<Child> children_ GUARDED_BY(m_);  // (references stay valid as it grows)
};

// A family of histograms sharing one list of bounds.
class HistogramFamily final : public FamilyBase {
 public:
  HistogramFamily(std::string name, std::string help, std::vector<std::string> labels, std::vector<double> bounds)
      : FamilyBase(std::move(name), std::move(help), Kind::Histogram, std::move(labels)), bounds_(std::move(bounds)) {}

  Histogram& With(std::initializer_list<std::string_view> values);
  void Render(std::string& out) const override;

 private:
  struct Child {
    explicit Child(const std::vector<double>& bounds) : metric(bounds) {}
    std::vector<std::string> values;
    Histogram metric;
  };
  const std::vector<double> bounds_;
  mutable misc::Mutex m_;
  std::deque<Child> children_ GUARDED_BY(m_);
};

// A value kept elsewhere, read when scraped (one sample per label set the
// function returns).
class Collected final : public FamilyBase {
 public:
  struct Sample {
    std::vector<std::string> values;
    double value;
  };
  Collected(std::string name, std::string help, Kind kind, std::vector<std::string> labels,
            std::function<std::vector<Sample>()> read)
      : FamilyBase(std::move(name), std::move(help), kind, std::move(labels)), read_(std::move(read)) {}
  void Render(std::string& out) const override;

 private:
  std::function<std::vector<Sample>()> read_;
};

class Registry {
 public:
  template <class M>
  Family<M>& Add(std::string name, std::string help, std::vector<std::string> labels = {}) {
    auto f = std::make_unique<Family<M>>(std::move(name), std::move(help), std::move(labels));
    Family<M>& ref = *f;
    add(std::move(f));
    return ref;
  }
  HistogramFamily& AddHistogram(std::string name, std::string help, std::vector<std::string> labels,
                                std::vector<double> bounds);
  void AddCollected(std::string name, std::string help, Kind kind, std::vector<std::string> labels,
                    std::function<std::vector<Collected::Sample>()> read);
  // The whole exposition, families in the order added.
  std::string Render() const;

 private:
  void add(std::unique_ptr<FamilyBase> f);
  mutable misc::Mutex m_;
  std::vector<std::unique_ptr<FamilyBase>> families_ GUARDED_BY(m_);
};

// Text-format escaping: label values escape backslash, double quote and line
// feed; HELP texts backslash and line feed.
std::string EscapeLabelValue(std::string_view v);
std::string EscapeHelp(std::string_view v);
// A sample value: integers as they are, others in the shortest exact form,
// "+Inf", "-Inf", "NaN".
std::string FormatValue(double v);

}  // namespace orv::metrics
