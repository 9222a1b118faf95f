// Progress indicators.  The "dot" and "bar" rows are chosen and tracked
// here; neither draws anything yet, so every indicator is silent and none
// is interactive.
#include "progress.h"

#include <cassert>
#include <csignal>

struct progress_indicator {};

namespace {

struct progress_impl {
  std::string_view name;
  bool interactive;  ///< redraws itself while the transfer is idle
};

constexpr progress_impl implementations[] = {
    {"dot", false},
    {"bar", false},
};

const progress_impl *current_impl = &implementations[0];
bool current_impl_locked = false;
volatile sig_atomic_t output_redirected = 0;
volatile sig_atomic_t received_sigwinch = 0;

std::string_view implementation_name(std::string_view description) {
  return description.substr(0, description.find(':'));
}

const progress_impl *find_implementation(std::string_view name) {
  for (const progress_impl &impl : implementations)
    if (impl.name.starts_with(name)) return &impl;
  return nullptr;
}

}  // namespace

void progress_indicator_deleter::operator()(progress_indicator *indicator) const {
  std::default_delete<progress_indicator>{}(indicator);
}

bool valid_progress_implementation_p(std::string_view description) {
  return find_implementation(implementation_name(description)) != nullptr;
}

void set_progress_implementation(const char *description) {
  const progress_impl *impl = find_implementation(implementation_name(description ? description : "bar"));
  assert(impl && "descriptions are validated when the setting is read");
  if (impl) current_impl = impl;
  current_impl_locked = false;
}

void progress_schedule_redirect() { output_redirected = 1; }

progress_ptr progress_create(const char *, int64_t, int64_t) {
  if (output_redirected && !current_impl_locked) current_impl = &implementations[0];
  output_redirected = 0;
  return progress_ptr(std::make_unique<progress_indicator>().release());
}

bool progress_interactive_p() { return current_impl->interactive; }

void progress_update(progress_indicator *, int64_t, double) {}

void progress_finish(progress_ptr, double) {}

void progress_handle_sigwinch(int) { received_sigwinch = 1; }
