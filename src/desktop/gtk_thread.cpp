/*
 * Carries work from other threads to the thread that runs the GTK loop. Callers put a job in the
 * queue and wake the main context, whose callback drains the queue in order. A waiting caller
 * sleeps on its own job's condition variable, while a posted job has nobody listening, so its
 * exception stays in the job.
 */
#include "desktop/gtk_thread.hpp"

#include <glib.h>

#include "platform/window_host.hpp"

namespace fragtide::desktop {

void GtkThread::Job::finish(std::exception_ptr e) {
  {
    std::lock_guard lock(mutex);
    error = e;
    done = true;
  }
  done_cv.notify_all();
}

void GtkThread::begin() {
  std::lock_guard lock(mutex_);
  running_ = true;
  owner_ = std::this_thread::get_id();
}

void GtkThread::end() {
  std::deque<std::shared_ptr<Job>> left;
  {
    std::lock_guard lock(mutex_);
    running_ = false;
    // Taken out under the lock but finished outside it, so woken callers never contend for this
    // mutex.
    left.swap(queue_);
  }
  for (auto& job : left)
    job->finish(std::make_exception_ptr(platform::WindowError("the window loop has ended")));
}

bool GtkThread::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

bool GtkThread::on_loop_thread() const {
  std::lock_guard lock(mutex_);
  return running_ && owner_ == std::this_thread::get_id();
}

bool GtkThread::enqueue(std::shared_ptr<Job> job) {
  {
    std::lock_guard lock(mutex_);
    if (!running_) return false;
    queue_.push_back(std::move(job));
  }
  // The source holds a reference of its own, so a drain that runs late finds this object alive.
  auto* self = new std::shared_ptr<GtkThread>(shared_from_this());
  // Each job schedules a drain, yet one drain may empty the whole queue; later ones then find
  // nothing and return.
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::shared_ptr<GtkThread>*>(data))->drain();
        return G_SOURCE_REMOVE;
      },
      self, [](gpointer data) { delete static_cast<std::shared_ptr<GtkThread>*>(data); });
  return true;
}

void GtkThread::drain() {
  for (;;) {
    std::shared_ptr<Job> job;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      job->task();
      job->finish(nullptr);
    } catch (...) {
      job->finish(std::current_exception());
    }
  }
}

void GtkThread::run(std::function<void()> task) {
  // Queueing here would deadlock: this thread would wait for a drain that only it can run.
  if (on_loop_thread()) {
    task();
    return;
  }
  auto job = std::make_shared<Job>();
  job->task = std::move(task);
  if (!enqueue(job)) throw platform::WindowError("the window loop is not running");
  std::unique_lock lock(job->mutex);
  job->done_cv.wait(lock, [&] { return job->done; });
  if (job->error) std::rethrow_exception(job->error);
}

bool GtkThread::post(std::function<void()> task) {
  auto job = std::make_shared<Job>();
  job->task = std::move(task);
  return enqueue(std::move(job));
}

}  // namespace fragtide::desktop
