#include "render_worker.h"

#include <chrono>
#include <cstring>
#include <exception>
#include <thread>
#include <utility>

#include "burn_gray.h"
#include "rasterizer.h"

RenderWorker::~RenderWorker() {
  if (crew_.started() > 0) {
    if (filling_ > 0) publish();
    stopThread();
  }
  if (r_ && r_->worker == this) r_->worker = nullptr;
}

// The thread ends once every batch handed over is done.
void RenderWorker::stopThread() {
  crew_.stop([this] {
    { std::lock_guard<std::mutex> lock(mutex_); }
    work_.notify_one();
  });
}

void RenderWorker::takeView() {
  target_ = drawTargetOf(*r_);
  viewStale_ = false;
}

bool RenderWorker::start(PreviewRenderer& r) {
  if (crew_.started() > 0) return false;
  try {
    actions_.reset(new Action[kBatches * kBatchSize]);
  } catch (const std::exception&) {
    r_ = nullptr;
    return false;
  }
  r_ = &r;
  if (crew_.start(1, [this](unsigned) { run(); }) == 0) {
    actions_.reset();
    r_ = nullptr;
    return false;
  }
  r.worker = this;
  return true;
}

// Before an action is put: the view taken when due (the thread is idle then:
// started or drained, nothing handed over since), and a free batch to fill,
// waited for when all are handed over.
void RenderWorker::prepare() {
  if (viewStale_) takeView();
  if (!haveBatch_) {
    std::unique_lock<std::mutex> lock(mutex_);
    room_.wait(lock, [this] { return published_ - done_ < kBatches; });
    haveBatch_ = true;
  }
}

void RenderWorker::publish() {
#if defined(__SSE2__)
  _mm_sfence();  // the streamed actions are seen before the batch is
#endif
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sizes_[published_ % kBatches] = filling_;
    ++published_;
    ready_.store(published_, std::memory_order_release);
  }
  work_.notify_one();
  filling_ = 0;
  haveBatch_ = false;
}

void RenderWorker::drain() {
  if (crew_.started() == 0) return;
  if (filling_ > 0) publish();
  std::unique_lock<std::mutex> lock(mutex_);
  room_.wait(lock, [this] { return done_ == published_; });
  viewStale_ = true;  // the caller may now change the settings or the picture
}

void RenderWorker::settingsMayHaveChanged() {
  // A view still to be taken is taken before the next action anyway.
  if (crew_.started() == 0 || viewStale_) return;
  if (drawTargetOf(*r_) == target_) return;
  drain();
  // Each change is a wait for the thread; a job that changes the drawing
  // again and again is drawn on one thread from here on.
  if (++changes_ > kMostChanges) finish();
}

void RenderWorker::finish() {
  if (crew_.started() == 0) return;
  drain();
  stopThread();
  r_->worker = nullptr;
}

void RenderWorker::carryOut(const Action& a) {
  switch (a.kind) {
    case Action::Feed:
      feed_ = a.v[0];
      break;
    case Action::MoveTo:
      penX_ = a.v[0];
      penY_ = a.v[1];
      break;
    case Action::LineTo: {
      const double gray = burnGray(target_.settings, a.v[2], feed_);
      drawLine(target_, penX_, penY_, a.v[0], a.v[1], gray, gray);
      penX_ = a.v[0];
      penY_ = a.v[1];
      break;
    }
    case Action::Dot:
      drawPoint(target_, a.v[0], a.v[1], burnGray(target_.settings, a.v[2], feed_), true);
      break;
  }
}

// The thread: batch after batch in the order they were published, until
// stopped with none left.
void RenderWorker::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (done_ == published_ && !crew_.stopAsked()) {
      // Mostly the next batch is a fraction of a millisecond away: waiting
      // for it awake keeps the thread on its core, where going to sleep
      // after every batch lets it be woken on the reading thread's core.
      lock.unlock();
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
      while (ready_.load(std::memory_order_acquire) == done_ && !crew_.stopAsked() &&
             std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
      }
      lock.lock();
    }
    work_.wait(lock, [this] { return done_ < published_ || crew_.stopAsked(); });
    if (done_ == published_) return;  // stopped
    const uint64_t batch = done_ % kBatches, count = sizes_[batch];
    lock.unlock();
    const Action* actions = &actions_[batch * kBatchSize];
    for (uint64_t i = 0; i < count; ++i) {
      if (crew_.callStopped()) break;
      carryOut(actions[i]);
    }
    lock.lock();
    ++done_;
    room_.notify_one();
  }
}
