// The agent's metrics endpoint as the end-to-end tests read it: the port it
// says it serves on, a scrape parsed into its samples, and bounded waits for
// a scrape or a health answer that satisfies a condition.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "agent_process.hpp"
#include "testsupport.hpp"

namespace orv::e2e {

struct Scrape {
  int status = 0;
  std::string body;
  // "name{labels}" → value
  std::map<std::string, double> values;
  double Get(const std::string& key) const {
    auto it = values.find(key);
    return it == values.end() ? -1 : it->second;
  }
};

inline Scrape ScrapeMetrics(int port, const std::string& path = "/metrics") {
  Scrape s;
  const testsupport::HttpAnswer a = testsupport::HttpRequest(port, "GET", path);
  s.status = a.status;
  s.body = a.body;
  if (s.status != 200) return s;
  std::istringstream in(s.body);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const size_t sp = line.rfind(' ');
    if (sp != std::string::npos) s.values[line.substr(0, sp)] = std::stod(line.substr(sp + 1));
  }
  return s;
}

// The port of "Serving metrics at http://127.0.0.1:<port>/metrics", or 0 when
// the agent does not say so within 20 s.
inline int MetricsPort(testsupport::AgentProcess& agent) {
  if (!agent.WaitFor("Serving metrics at http://127.0.0.1:")) return 0;
  std::smatch m;
  const std::string out = agent.Output();
  if (!std::regex_search(out, m, std::regex("Serving metrics at http://127\\.0\\.0\\.1:(\\d+)/metrics"))) return 0;
  return std::stoi(m[1]);
}

// Asks `get` every 100 ms until `ok` holds of the answer (at most `limit`);
// the last answer either way, and a test failure when it never held.
template <class T>
T Until(const std::function<T()>& get, const std::function<bool(const T&)>& ok, const std::string& what,
        std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  T last = get();
  while (!ok(last)) {
    if (std::chrono::steady_clock::now() >= end) {
      ADD_FAILURE() << what << " never came about";
      return last;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    last = get();
  }
  return last;
}

}  // namespace orv::e2e
