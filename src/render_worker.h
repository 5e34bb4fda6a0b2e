// The second thread of a big job: while the lines are read, interpreted and
// timed it draws the burned segments and dots, in the order they were handed
// over, so the picture is the same to the bit as on one thread. Settings and
// the picture change only while it is idle.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>

#include "draw_settings.h"
#include "preview_renderer.h"
#include "thread_crew.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

class RenderWorker {
 public:
  RenderWorker() = default;
  RenderWorker(const RenderWorker&) = delete;
  RenderWorker& operator=(const RenderWorker&) = delete;
  ~RenderWorker();  // finishes what was handed over and stops the thread

  // Starts the thread and attaches it to r (r.worker); false, with nothing
  // changed, when no thread or no room for its hand-over batches can be had.
  bool start(PreviewRenderer& r);
  // Before start: once *stop is true the thread draws nothing more of what
  // is handed over, so that a stopped run is not held up by the drawing (nor
  // the reading thread by a full hand-over).
  void watch(const std::atomic<bool>* stop) { crew_.watch(stop); }

  // A segment between machine-coordinate points burned at this power and
  // feed, as drawLine draws it.
  void line(double x0, double y0, double x1, double y1, double power, double feed) {
    setFeed(feed);
    // Raster segments start where the one before ended: the start is handed
    // over only when it is another point (to the bit).
    if (!haveEnd_ || bitsOf(x0) != endX_ || bitsOf(y0) != endY_) put(Action::MoveTo, x0, y0, 0);
    put(Action::LineTo, x1, y1, power);
    endX_ = bitsOf(x1);
    endY_ = bitsOf(y1);
    haveEnd_ = true;
  }
  // A dot at canvas point (cx, cy), as drawPoint draws it.
  void dot(double cx, double cy, double power, double feed) {
    setFeed(feed);
    put(Action::Dot, cx, cy, power);
  }
  // Returns once everything handed over is done.
  void drain();
  // After a header line: drains when it changed what the drawing uses (the
  // settings it reads, the picture), so that the change takes effect at that
  // line; a header line that changes nothing drawn costs no wait.
  void settingsMayHaveChanged();
  // Drains, stops the thread and detaches from the renderer. Nothing happens
  // when the thread never started.
  void finish();

 private:
  // One thing to do, in 32 bytes: a segment is a LineTo from where the last
  // one ended, after a MoveTo when it starts elsewhere; a burn's gray is
  // worked out on the thread from its power and the last Feed.
  struct alignas(32) Action {
    enum Kind : uint64_t { Feed, MoveTo, LineTo, Dot } kind;
    double v[3];
  };
  static constexpr uint64_t kBatchSize = 4096;  // actions handed over at once
  static constexpr uint64_t kBatches = 4;
  static constexpr uint64_t kMostChanges = 256;  // header lines that change the drawing

  // Bits of a double, for comparing values as they are (signed zeros apart).
  static uint64_t bitsOf(double v) {
    uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
  }

  // Puts an action into the batch being filled and hands the batch over
  // when it is full.
  void put(Action::Kind kind, double a, double b, double c) {
    if (viewStale_ || !haveBatch_) prepare();
    Action* const to = &actions_[(published_ % kBatches) * kBatchSize + filling_];
#if defined(__SSE2__)
    // Written past the cache, in the action's layout (kind, a | b, c): the
    // thread read these lines last, on another core, and taking them back
    // for writing would wait on that core for each.
    static_assert(sizeof(Action) == 32 && offsetof(Action, v) == 8, "the layout streamed");
    const __m128d kindBits = _mm_castsi128_pd(_mm_cvtsi64_si128(static_cast<int64_t>(kind)));
    _mm_stream_si128(reinterpret_cast<__m128i*>(to),
                     _mm_castpd_si128(_mm_unpacklo_pd(kindBits, _mm_set_sd(a))));
    _mm_stream_si128(reinterpret_cast<__m128i*>(to) + 1,
                     _mm_castpd_si128(_mm_unpacklo_pd(_mm_set_sd(b), _mm_set_sd(c))));
#else
    *to = Action{kind, {a, b, c}};
#endif
    if (++filling_ == kBatchSize) publish();
  }

  void setFeed(double feed) {
    if (haveFeed_ && bitsOf(feed) == feedBits_) return;
    put(Action::Feed, feed, 0, 0);
    feedBits_ = bitsOf(feed);
    haveFeed_ = true;
  }

  void prepare();
  void publish();
  void run();
  void stopThread();
  void carryOut(const Action& a);

  // Takes the drawing settings and the view of the picture from the
  // renderer into target_, while the thread is idle.
  void takeView();

  // The fields fall in three groups, each on cache lines of its own: two
  // cores writing to one line would pass it back and forth all the time.

  // The line intake's side, written with every action.
  alignas(64) PreviewRenderer* r_ = nullptr;
  std::unique_ptr<Action[]> actions_;  // kBatches batches of kBatchSize
  uint64_t filling_ = 0;               // actions in the batch being filled
  bool haveBatch_ = false;             // that batch is free to fill
  bool viewStale_ = true;              // target_ is to be taken before the next action
  bool haveEnd_ = false, haveFeed_ = false;
  uint64_t endX_ = 0, endY_ = 0;  // the bits of the last segment's end handed over
  uint64_t feedBits_ = 0;         // and of the last feed
  uint64_t changes_ = 0;          // header lines that changed the drawing

  // The thread's side. What it draws with: the renderer's drawing settings
  // and a view of its picture, taken whenever they may have changed, so that
  // it reads nothing the line intake writes meanwhile.
  alignas(64) DrawTarget target_{};
  double penX_ = 0, penY_ = 0;  // start of the next segment
  double feed_ = 0;             // feed of the burns

  // Both sides, under the mutex. Batch published_ % kBatches is the one being
  // filled; the thread works on batch done_ % kBatches while done_ < published_.
  alignas(64) std::mutex mutex_;
  std::condition_variable work_, room_;
  uint64_t published_ = 0, done_ = 0;
  std::atomic<uint64_t> ready_{0};  // published_, for the thread to watch awake
  uint64_t sizes_[kBatches] = {};
  // The drawing thread, a crew of one; its stop is read under the mutex and
  // awake. Last, so that the thread is joined before what it uses goes.
  ThreadCrew crew_;
};
