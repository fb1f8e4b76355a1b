/*
 * Turns metric families into Prometheus text. Registry::Render walks the families in order, and
 * each appends to one shared string: first header(), then sample() for its values. Escaping and
 * number formatting happen at the moment of writing, so stored names, labels and values stay raw.
 */
#include "metrics/metrics.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace orv::metrics {

namespace {

// Quotes are escaped just for label values, which sit between double quotes; HELP text is unquoted
// and runs to the end of its line, so a raw line feed would break either one.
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
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // The bound keeps the cast within int64_t and avoids exponents for whole numbers: 3.0 gives "3",
  // while 1e15 falls through to the loop and gives "1e+15".
  if (v == std::trunc(v) && std::fabs(v) < 1e15) return std::to_string(static_cast<int64_t>(v));
  // the shortest form that reads back the same (17 digits always do)
  char buf[32];
  // For 0.25, one digit prints "0.2", which reads back as a different number, so the loop goes on
  // and stops at "0.25".
  for (int prec = 1; prec <= 17; ++prec) {
    std::snprintf(buf, sizeof buf, "%.*g", prec, v);
    if (std::strtod(buf, nullptr) == v) break;
  }
  return buf;
}

void FamilyBase::header(std::string& out) const {
  out.append("# HELP ").append(name_).append(" ").append(EscapeHelp(help_)).append("\n");
  out.append("# TYPE ").append(name_).append(kind_ == Kind::Counter ? " counter\n" : " gauge\n");
}

void FamilyBase::sample(std::string& out, const std::vector<std::string>& values, std::string_view value) const {
  out.append(name_);
  if (!labels_.empty()) {
    out.push_back('{');
    for (size_t i = 0; i < labels_.size(); ++i) {
      if (i) out.push_back(',');
      // A label without a value is written as an empty string, so a collected sample with too few
      // values still gives a complete label set; surplus values are ignored.
      out.append(labels_[i]).append("=\"").append(EscapeLabelValue(i < values.size() ? values[i] : "")).append("\"");
    }
    out.push_back('}');
  }
  out.push_back(' ');
  out.append(value).push_back('\n');
}

void Collected::Render(std::string& out) const {
  header(out);
  // The callback runs anew on each render, and nothing is kept between scrapes.
  for (const Sample& s : read_()) sample(out, s.values, FormatValue(s.value));
}

void Registry::add(std::unique_ptr<FamilyBase> f) {
  std::lock_guard lk(m_);
  families_.push_back(std::move(f));
}

void Registry::AddCollected(std::string name, std::string help, Kind kind, std::vector<std::string> labels,
                            std::function<std::vector<Collected::Sample>()> read) {
  add(std::make_unique<Collected>(std::move(name), std::move(help), kind, std::move(labels), std::move(read)));
}

std::string Registry::Render() const {
  std::string out;
  std::lock_guard lk(m_);
  // The registry lock is held throughout, and a Family takes its own lock inside it; code holding
  // a family's lock must therefore not call into the registry.
  for (const auto& f : families_) f->Render(out);
  return out;
}

}  // namespace orv::metrics
