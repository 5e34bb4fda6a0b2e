#include "render_worker.h"

#include <cstring>
#include <exception>
#include <utility>

#include "gcode_interpreter.h"
#include "rasterizer.h"

namespace {

// Bits of a double, for comparing values as they are (signed zeros apart).
uint64_t bitsOf(double v) {
  uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

}  // namespace

RenderWorker::~RenderWorker() {
  if (thread_.joinable()) {
    if (filling_ > 0) publish();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    work_.notify_one();
    thread_.join();
  }
  static_cast<void>(view_.imageData.release());
  if (r_ && r_->worker == this) r_->worker = nullptr;
}

void RenderWorker::takeView() {
  view_.config = r_->config;
  view_.imageWidth = r_->imageWidth;
  view_.imageHeight = r_->imageHeight;
  view_.imageDataSize = r_->imageDataSize;
  static_cast<void>(view_.imageData.release());
  view_.imageData.reset(r_->imageData.get());
  viewStale_ = false;
}

bool RenderWorker::start(PreviewRenderer& r) {
  if (thread_.joinable()) return false;
  try {
    actions_.reset(new Action[kBatches * kBatchSize]);
    r_ = &r;
    total_ = r.totalTime;
    thread_ = std::thread([this] { run(); });
  } catch (const std::exception&) {
    actions_.reset();
    r_ = nullptr;
    return false;
  }
  r.worker = this;
  return true;
}

// Puts an action into the batch being filled (waiting for a free batch when
// all are handed over) and hands the batch over when it is full.
void RenderWorker::put(Action::Kind kind, double a, double b, double c, uint32_t slot) {
  if (viewStale_) takeView();  // the thread is idle: started or drained, nothing handed over since
  if (!haveBatch_) {
    std::unique_lock<std::mutex> lock(mutex_);
    room_.wait(lock, [this] { return published_ - done_ < kBatches; });
    haveBatch_ = true;
  }
  Action* const x = &actions_[(published_ % kBatches) * kBatchSize + filling_];
  // The thread read these lines last, on another core: ask for them ahead,
  // for writing, so the wait for each overlaps the work of the lines before.
  __builtin_prefetch(x + 32, 1);
  *x = Action{kind, slot, {a, b, c}};
  if (++filling_ == kBatchSize) publish();
}

void RenderWorker::publish() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sizes_[published_ % kBatches] = filling_;
    ++published_;
  }
  work_.notify_one();
  filling_ = 0;
  haveBatch_ = false;
}

void RenderWorker::setFeed(double feed) {
  if (haveFeed_ && bitsOf(feed) == feedBits_) return;
  put(Action::Feed, feed, 0, 0);
  feedBits_ = bitsOf(feed);
  haveFeed_ = true;
}

void RenderWorker::line(double x0, double y0, double x1, double y1, double power, double feed) {
  setFeed(feed);
  // Raster segments start where the one before ended: the start is handed
  // over only when it is another point (to the bit).
  if (!haveEnd_ || bitsOf(x0) != endX_ || bitsOf(y0) != endY_) put(Action::MoveTo, x0, y0, 0);
  put(Action::LineTo, x1, y1, power);
  endX_ = bitsOf(x1);
  endY_ = bitsOf(y1);
  haveEnd_ = true;
}

void RenderWorker::dot(double cx, double cy, double power, double feed) {
  setFeed(feed);
  put(Action::Dot, cx, cy, power);
}

void RenderWorker::addTime(double seconds) { put(Action::Time, seconds, 0, 0); }

void RenderWorker::timeQueue(std::vector<QueuedPoint>& q, const QueueTiming& timing) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (handed_ - timed_ >= kQueues) {
      // Every queue is out: let the thread get on with the batch that holds
      // them, then wait for one to come back.
      lock.unlock();
      if (filling_ > 0) publish();
      lock.lock();
      room_.wait(lock, [this] { return handed_ - timed_ < kQueues; });
    }
  }
  const uint64_t slot = handed_ % kQueues;
  std::swap(q, queues_[slot]);  // q gets back an emptied queue, its room kept
  timings_[slot] = timing;
  ++handed_;
  put(Action::Queue, 0, 0, 0, static_cast<uint32_t>(slot));
}

void RenderWorker::drain() {
  if (!thread_.joinable()) return;
  if (filling_ > 0) publish();
  std::unique_lock<std::mutex> lock(mutex_);
  room_.wait(lock, [this] { return done_ == published_; });
  viewStale_ = true;  // the caller may now change the settings or the picture
}

void RenderWorker::finish() {
  if (!thread_.joinable()) return;
  drain();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  work_.notify_one();
  thread_.join();
  r_->totalTime = total_;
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
      const double gray = burnGray(view_.config, a.v[2], feed_);
      drawLine(view_, penX_, penY_, a.v[0], a.v[1], gray, gray);
      penX_ = a.v[0];
      penY_ = a.v[1];
      break;
    }
    case Action::Dot:
      drawPoint(view_, a.v[0], a.v[1], burnGray(view_.config, a.v[2], feed_), true);
      break;
    case Action::Time:
      total_ += a.v[0];
      break;
    case Action::Queue:
      addQueueTime(queues_[a.slot], timings_[a.slot], total_);
      queues_[a.slot].clear();
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ++timed_;
      }
      room_.notify_one();
      break;
  }
}

// The thread: batch after batch in the order they were published, until
// stopped with none left.
void RenderWorker::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    work_.wait(lock, [this] { return done_ < published_ || stop_; });
    if (done_ == published_) return;  // stopped
    const uint64_t batch = done_ % kBatches, count = sizes_[batch];
    lock.unlock();
    const Action* actions = &actions_[batch * kBatchSize];
    for (uint64_t i = 0; i < count; ++i) carryOut(actions[i]);
    lock.lock();
    ++done_;
    room_.notify_one();
  }
}
