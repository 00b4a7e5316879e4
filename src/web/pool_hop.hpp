#pragma once
// Hands a job from a coroutine on the io thread to the worker pool and resumes the coroutine on
// its own executor when the job is done. An exception of the job is rethrown in the coroutine.
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "web/worker_pool.hpp"

namespace fragtide::web {

boost::asio::awaitable<void> hop_to_pool(WorkerPool& pool, std::function<void()> job);

}  // namespace fragtide::web
