/*
 * Lists directories either on the walk's thread or on helper threads, with each listing read
 * exactly once by whoever claims it first. Helpers pull pushed listings from a shared queue and
 * skip those already claimed. The walk calls take(), which reads an unclaimed listing on the spot
 * or blocks until the claimant finishes. The results are plain fields without a lock of their own,
 * so they may be used only after take() returns.
 */
#include "engine/read_ahead.h"

#include <system_error>

namespace trovella::engine {

void Listing::read(const platform::Dir& from) {
  platform::DirReader reader(from);
  platform::Entry e;
  static const platform::PathString keep = platform::to_native(kKeepMark);
  while (reader.next(e)) {
    if (e.name.size() == keep.size() && e.name == keep) keep_mark = true;
    if (e.type != platform::EntryType::kDirectory) {
      if (e.type == platform::EntryType::kFile) files.note(e.name);
      continue;
    }
    subdirs.push_back(e.name);
    hidden.push_back(platform::is_hidden_dir(e));
  }
  list_error = reader.error();
}

void Listing::take() {
  if (claim()) {
    open_and_read();
    finish();
  } else {
    wait_done();
  }
}

void Listing::read_if_unclaimed() {
  if (!claim()) return;
  open_and_read();
  finish();
}

void Listing::open_and_read() {
  const auto start = std::chrono::steady_clock::now();
  platform::Outcome<platform::Dir> opened = platform::open_subdir(*parent, name);
  // Gives up this listing's share of the parent, which can close once no one else holds it, also
  // when opening failed.
  parent.reset();
  if (opened) {
    dir = std::move(*opened);
    read(dir);
  } else {
    open_error = opened.error();
  }
  took = std::chrono::steady_clock::now() - start;
}

bool Listing::claim() {
  std::lock_guard<std::mutex> lock(mu_);
  if (state_ != kIdle) return false;
  state_ = kTaken;
  return true;
}

void Listing::finish() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set under the mutex, so a waiter cannot miss the change between its check and its sleep, and
    // sees the fields written before it.
    state_ = kDone;
  }
  done_.notify_all();
}

void Listing::wait_done() {
  std::unique_lock<std::mutex> lock(mu_);
  done_.wait(lock, [this] { return state_ == kDone; });
}

ReadAhead::ReadAhead(unsigned threads) {
  // Fewer helpers where the system starts fewer threads: with none, the
  // walk reads every listing itself.
  try {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
  } catch (const std::system_error&) {
  }
}

ReadAhead::~ReadAhead() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Listings still queued are dropped unread; a helper in the middle of one finishes it before
    // the join returns.
    stop_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void ReadAhead::push(std::shared_ptr<Listing> listing) {
  if (threads_.empty()) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(std::move(listing));
  }
  cv_.notify_one();
}

void ReadAhead::work() {
  for (;;) {
    std::shared_ptr<Listing> l;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      // Newest first: the deepest level's subdirectories are needed soonest.
      l = std::move(queue_.back());
      queue_.pop_back();
    }
    // Read outside the lock, so a slow disk holds up neither push() nor the other helpers.
    l->read_if_unclaimed();
  }
}

}  // namespace trovella::engine
