// OVERVIEW: the file work of a receive on its blocking pool. A job answers an
// Expected<T, std::string> of its own; one that throws instead ends the step it served with
// "{what}: {exception text}", so the receive fails (and reports) like any other failed step
// rather than losing its task.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <type_traits>
#include <utility>

#include "core/base/async/blocking_job.h"
#include "core/base/expected.h"

namespace tarnbeck::objectstore {

// REQUIRES: |what| is a literal (it names the job to the test fault hook as well).
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_receive_job(BlockingPool& pool, F job,
                                                                 const char* what) {
  using Out = std::invoke_result_t<F&>;
  auto ran = co_await run_blocking_job(pool, std::move(job), what);
  if (!ran) co_return Out(std::unexpected(std::move(ran).error().message));
  co_return std::move(*ran);
}

}  // namespace tarnbeck::objectstore
