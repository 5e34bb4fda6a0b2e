// The second thread of a big job: while the lines are read and interpreted it
// draws the burned segments and dots and sums the time estimate, in the order
// they were handed over, so the picture and the total are the same to the bit
// as on one thread. Settings and the picture change only while it is idle.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "preview_renderer.h"
#include "time_estimator.h"

class RenderWorker {
 public:
  RenderWorker() = default;
  RenderWorker(const RenderWorker&) = delete;
  RenderWorker& operator=(const RenderWorker&) = delete;
  ~RenderWorker();  // finishes what was handed over and stops the thread

  // Starts the thread and attaches it to r (r.worker); false, with nothing
  // changed, when no thread or no room for its hand-over batches can be had.
  bool start(PreviewRenderer& r);

  // A segment between machine-coordinate points burned at this power and
  // feed, as drawLine draws it.
  void line(double x0, double y0, double x1, double y1, double power, double feed);
  // A dot at canvas point (cx, cy), as drawPoint draws it.
  void dot(double cx, double cy, double power, double feed);
  // Seconds added to the time estimate.
  void addTime(double seconds);
  // Takes the queued points to time them (q is left empty).
  void timeQueue(std::vector<QueuedPoint>& q, const QueueTiming& timing);

  // Returns once everything handed over is done.
  void drain();
  // Drains, stops the thread, puts the time estimate into the renderer and
  // detaches from it. Nothing happens when the thread never started.
  void finish();

 private:
  // One thing to do, in 32 bytes: a segment is a LineTo from where the last
  // one ended, after a MoveTo when it starts elsewhere; a burn's gray is
  // worked out on the thread from its power and the last Feed.
  struct Action {
    enum Kind : uint32_t { Feed, MoveTo, LineTo, Dot, Time, Queue } kind;
    uint32_t slot;  // Queue: which of the queues holds the points
    double v[3];
  };
  static constexpr uint64_t kBatchSize = 4096;  // actions handed over at once
  static constexpr uint64_t kBatches = 4;
  static constexpr uint64_t kQueues = 16;  // queues of points in flight

  void put(Action::Kind kind, double a, double b, double c, uint32_t slot = 0);
  void publish();
  void setFeed(double feed);
  void run();
  void carryOut(const Action& a);

  // Copies the settings and the picture the drawing uses from the renderer
  // into view_, while the thread is idle.
  void takeView();

  // The fields fall in three groups, each on cache lines of its own: two
  // cores writing to one line would pass it back and forth all the time.

  // The line intake's side, written with every action.
  alignas(64) PreviewRenderer* r_ = nullptr;
  std::unique_ptr<Action[]> actions_;  // kBatches batches of kBatchSize
  uint64_t filling_ = 0;               // actions in the batch being filled
  bool haveBatch_ = false;             // that batch is free to fill
  bool viewStale_ = true;              // view_ is to be taken before the next action
  bool haveEnd_ = false, haveFeed_ = false;
  uint64_t endX_ = 0, endY_ = 0;       // the bits of the last segment's end handed over
  uint64_t feedBits_ = 0;              // and of the last feed
  uint64_t handed_ = 0;                // queues handed over
  std::vector<QueuedPoint> queues_[kQueues];
  QueueTiming timings_[kQueues] = {};

  // The thread's side. What it draws with: the renderer's settings and its
  // picture (borrowed, never freed here), copied whenever they may have
  // changed, so that it reads nothing the line intake writes meanwhile.
  alignas(64) PreviewRenderer view_;
  double total_ = 0.0;          // the time estimate, summed on the thread
  double penX_ = 0, penY_ = 0;  // start of the next segment
  double feed_ = 0;             // feed of the burns

  // Both sides, under the mutex. Batch published_ % kBatches is the one being
  // filled; the thread works on batch done_ % kBatches while done_ < published_.
  alignas(64) std::mutex mutex_;
  std::condition_variable work_, room_;
  uint64_t published_ = 0, done_ = 0;
  uint64_t timed_ = 0;  // queues timed
  uint64_t sizes_[kBatches] = {};
  bool stop_ = false;
  std::thread thread_;
};
