// A FaultHook for tests: a function run before each seam call, installed
// for the life of the object (and taken out even when an assertion fails).
#pragma once

#include <functional>
#include <utility>

#include "engine/platform/fs.h"

namespace trovella::testing {

class ScopedFaultHook final : public platform::FaultHook {
 public:
  using Before = std::function<platform::Error(platform::SeamCall, platform::PathView)>;
  explicit ScopedFaultHook(Before before, bool hide_types = false)
      : before_(std::move(before)), hide_types_(hide_types) {
    previous_ = platform::set_fault_hook(this);
  }
  ~ScopedFaultHook() override { platform::set_fault_hook(previous_); }
  ScopedFaultHook(const ScopedFaultHook&) = delete;
  ScopedFaultHook& operator=(const ScopedFaultHook&) = delete;

  platform::Error before(platform::SeamCall call, platform::PathView name) override {
    return before_ ? before_(call, name) : platform::Error();
  }
  bool hide_type(platform::PathView /*name*/) override { return hide_types_; }
  platform::Error end_listing(platform::PathView name) override {
    return end_listing_ ? end_listing_(name) : platform::Error();
  }
  // Has listings end with the error `end` returns just before they would
  // give the entry it is asked about (none: they give it).
  void end_listings(std::function<platform::Error(platform::PathView)> end) {
    end_listing_ = std::move(end);
  }

 private:
  Before before_;
  bool hide_types_;
  std::function<platform::Error(platform::PathView)> end_listing_;
  platform::FaultHook* previous_ = nullptr;
};

}  // namespace trovella::testing
