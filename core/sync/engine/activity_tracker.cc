/*
 * Applies run events to in-memory records and answers queries from them. An event enters through
 * record_activity, which under the exclusive state lock changes the run with apply, builds its
 * descriptor and then ages the store with expire_locked; the descriptor is offered to the queue
 * after that lock is released. Nothing here runs on a timer: leases and retention advance when an
 * event or a query that carries a time comes in. File updates address rows by their position in
 * the stored plan, and the byte samples they leave behind are turned into rates and estimates when
 * a descriptor is built.
 */
#include "core/sync/engine/activity_tracker.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

#include "core/protocols/serving/lower_case.h"
#include "core/sync/engine/failure_text.h"

namespace tarnbeck::sync {
namespace {

// Upper bound on the rows a file query scans before it lets go of the lock, so a long list does
// not hold up event writers.
constexpr std::size_t kRowsPerHold = 512;
constexpr std::chrono::seconds kSampleWindow{5};
// When the byte count has not changed for longer than this, the descriptor shows a rate of 0
// instead of the last measured one.
constexpr std::chrono::milliseconds kRateStaleAfter{5000};

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  // The test subtracts from the maximum because computing a + b first could already have wrapped.
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}
void inc(std::uint64_t& v) { v = sat_add(v, 1); }
void dec(std::uint64_t& v) {
  if (v > 0) --v;
}
// |total| - |old| + |now_bytes|, |now_bytes| when total is below old.
std::uint64_t replace_part(std::uint64_t total, std::uint64_t old, std::uint64_t now_bytes) {
  // Possible because BytesTransferred overwrites the run total without touching the rows. With
  // total 100, a row going from 30 to 50 gives 120; with total 20 the subtraction would wrap, so
  // the result is 50.
  if (total < old) return now_bytes;
  return sat_add(total - old, now_bytes);
}

std::uint64_t to_u64(double v) {
  // Written as a negation so that NaN also gives 0.
  if (!(v > 0)) return 0;
  // As a double this literal rounds to 2^64, and converting a value that large to 64 bits is
  // undefined, so the limit is applied before the cast.
  if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

}  // namespace

std::string sanitize_activity_text(std::string_view raw) {
  // Redaction sees the whole text, before the removal of characters and the cut below change it.
  const std::string redacted = redact_failure_text(raw);
  const std::string_view text = redacted;
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) continue;
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
    if (c == 0xc2 && i + 1 < text.size()) {
      // Only the second byte tells a control character from a printable one: C2 85 is dropped,
      // while C2 A0, the no-break space, is kept.
      const auto n = static_cast<unsigned char>(text[i + 1]);
      if (n >= 0x80 && n <= 0x9f) {
        ++i;
        continue;
      }
    }
    out += text[i];
  }
  if (out.size() > kMaxErrorBytes) {
    // Steps back while the first byte to be dropped is a continuation byte. If a two-byte
    // character occupies bytes 511 and 512, the cut moves from 512 to 511 and the whole character
    // goes. Reading out[cut] is in range because the text is longer than the limit.
    std::size_t cut = kMaxErrorBytes;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  return out;
}

void SyncActivityTracker::update_rate_sample(RateSampler& s, WallTime now, std::uint64_t bytes) {
  // An unchanged count adds no sample, so the time of the last sample is the time bytes last
  // moved; the stale check in build_run_descriptor relies on this.
  if (!s.samples.empty() && s.samples.back().second == bytes) return;
  std::optional<std::pair<WallTime, std::uint64_t>> previous;
  // Copied before the window is trimmed, since trimming may remove it.
  if (!s.samples.empty()) previous = s.samples.back();
  s.samples.emplace_back(now, bytes);
  while (!s.samples.empty() && s.samples.front().first < now - kSampleWindow) {
    s.samples.pop_front();
  }
  std::optional<std::pair<WallTime, std::uint64_t>> baseline;
  if (s.samples.size() >= 2) {
    baseline = s.samples.front();
  } else {
    // After a pause longer than the window only the new sample is left, so the rate is measured
    // across the pause. Going from 1,000 bytes to 9,000 after 8 s gives 1,000 bytes per second.
    baseline = previous;
  }
  if (!baseline) return;
  const auto elapsed_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now - baseline->first).count();
  // Samples at the same or an earlier time cannot give a rate; the previous one stays and the
  // division by zero is avoided.
  if (elapsed_ms <= 0) return;
  // A byte count can fall, for instance when a file restarts; the unsigned difference would then
  // wrap, so it counts as 0.
  const double diff = bytes >= baseline->second ? static_cast<double>(bytes - baseline->second) : 0;
  const std::uint64_t rate = to_u64(diff * 1000.0 / static_cast<double>(elapsed_ms));
  // A zero is stored as no rate, which makes build_run_descriptor fall back to the run's average.
  s.rate = rate > 0 ? std::optional<std::uint64_t>(rate) : std::nullopt;
}

void SyncActivityTracker::apply_file_update(LiveSyncRun& run, std::size_t index,
                                            SyncFileState state, std::uint64_t bytes,
                                            std::uint32_t retry_count,
                                            const std::optional<std::string>& error, WallTime now) {
  if (index >= run.rows.size()) return;
  SyncFileRow& row = run.rows[index];
  auto counter = [&](SyncFileState s) -> std::uint64_t* {
    switch (s) {
      case SyncFileState::kCompleted:
        return &run.completed_files;
      case SyncFileState::kFailed:
        return &run.failed_files;
      case SyncFileState::kSkipped:
        return &run.skipped_files;
      default:
        return nullptr;
    }
  };
  // The old state is taken out before the new one is counted, so a repeated report of the same
  // state leaves the counters as they were. This and the byte replacement below read the row's old
  // values, so the row itself is overwritten last.
  if (auto* c = counter(row.state)) dec(*c);
  if (auto* c = counter(state)) inc(*c);
  run.bytes_transferred = replace_part(run.bytes_transferred, row.bytes, bytes);
  update_rate_sample(run.send, now, run.bytes_transferred);
  // Receive rows count in the run's overall totals and again in the receive totals.
  if (row.direction == SyncFileDirection::kReceive) {
    if (row.state == SyncFileState::kCompleted) dec(run.completed_receive_files);
    if (state == SyncFileState::kCompleted) inc(run.completed_receive_files);
    run.received_bytes = replace_part(run.received_bytes, row.bytes, bytes);
    update_rate_sample(run.receive, now, run.received_bytes);
  }
  if (is_in_progress(state)) {
    run.in_progress.insert(index);
  } else {
    run.in_progress.erase(index);
  }
  row.state = state;
  row.bytes = bytes;
  row.retry_count = retry_count;
  row.error = error ? std::optional<std::string>(sanitize_activity_text(*error)) : std::nullopt;
  row.updated_at = now;
  run.updated_at = now;
}

std::unordered_map<std::string, std::size_t> SyncActivityTracker::build_file_index(
    const std::vector<SyncFileRow>& rows) {
  std::unordered_map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < rows.size(); ++i) index[rows[i].path] = i;
  return index;
}

SyncRunDescriptor SyncActivityTracker::build_run_descriptor(const LiveSyncRun& run, WallTime now) {
  SyncRunDescriptor d;
  d.sync_pair_id = run.info.sync_pair_id;
  d.run_id = run.run_id;
  d.method = run.info.method;
  d.direction = run.info.direction;
  d.local_role = run.info.local_role;
  d.source_endpoint_id = run.info.source_endpoint_id;
  d.target_endpoint_id = run.info.target_endpoint_id;
  d.source_share_name = run.info.source_share_name;
  d.target_share_name = run.info.target_share_name;
  d.source_endpoint_name = run.info.source_endpoint_name;
  d.target_endpoint_name = run.info.target_endpoint_name;
  d.phase = run.phase;
  d.started_at = run.started_at;
  d.updated_at = run.updated_at;
  d.planned_files = run.planned_files;
  // planned_files counts every valid file while rows stop at kMaxFileRows: a plan of 12,000 files
  // keeps 10,000 rows and sets this flag.
  d.plan_truncated = run.planned_files > run.rows.size();
  d.completed_files = run.completed_files;
  d.failed_files = run.failed_files;
  d.skipped_files = run.skipped_files;
  d.planned_bytes = run.planned_bytes;
  d.bytes_transferred = run.bytes_transferred;
  d.planned_receive_files = run.planned_receive_files;
  d.completed_receive_files = run.completed_receive_files;
  d.planned_receive_bytes = run.planned_receive_bytes;
  d.received_bytes = run.received_bytes;
  // The set is ordered, so the paths listed are those of the lowest-numbered rows in progress.
  for (std::size_t i : run.in_progress) {
    if (d.active_files.size() == kMaxActiveFiles) break;
    d.active_files.push_back(run.rows[i].path);
  }
  d.error = run.error;
  d.rows_evicted = false;

  const auto elapsed_raw =
      std::chrono::duration_cast<std::chrono::seconds>(now - run.started_at).count();
  const std::uint64_t elapsed = elapsed_raw > 0 ? static_cast<std::uint64_t>(elapsed_raw) : 0;
  auto rate_of = [&](const RateSampler& s, std::uint64_t bytes, std::uint64_t planned,
                     std::optional<std::uint64_t>& rate, std::optional<std::uint64_t>& eta) {
    rate.reset();
    eta.reset();
    bool average = true;
    // A last sample later than the requested time is ignored, and the run's average is used
    // instead.
    if (!s.samples.empty() && s.samples.back().first <= now) {
      if (now - s.samples.back().first > kRateStaleAfter) {
        // A stalled transfer shows 0 and no estimate, which differs from an empty rate, meaning
        // that nothing could be computed.
        rate = 0;
        return;  // no estimate
      }
      if (s.rate) {
        rate = s.rate;
        average = false;
      }
    }
    if (average) {
      // Requiring at least one byte per elapsed second keeps the integer average from rounding
      // down to 0. With 400 of 1,000 bytes after 4 s the rate is 100 and the estimate 600 / 100 =
      // 6 s.
      if (elapsed > 0 && bytes > 0 && bytes >= elapsed) {
        rate = bytes / elapsed;
      } else {
        return;
      }
    }
    // Bytes beyond the plan, as can happen when file sizes are unknown, give an estimate of 0
    // instead of wrapping.
    if (rate && *rate > 0) eta = (planned > bytes ? planned - bytes : 0) / *rate;
  };
  rate_of(run.send, run.bytes_transferred, run.planned_bytes, d.bytes_per_second, d.eta_seconds);
  rate_of(run.receive, run.received_bytes, run.planned_receive_bytes, d.received_bytes_per_second,
          d.receive_eta_seconds);
  return d;
}

// Needs mu_ held exclusively. RunStarted matches no branch because record_activity handles it. The
// lease is measured from updated_at, so each branch that sets it also renews the lease.
void SyncActivityTracker::apply(LiveSyncRun& run, SyncActivityEvent& event, WallTime now) {
  std::visit(
      [&](auto& body) {
        using T = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<T, PhaseChanged>) {
          run.phase = body.phase;
          run.updated_at = now;
        } else if constexpr (std::is_same_v<T, LeaseSet>) {
          // Zero seconds removes the lease, after which the run no longer expires through
          // inactivity.
          run.lease = body.seconds > 0 ? std::optional<std::chrono::seconds>(std::chrono::seconds(
                                             static_cast<std::chrono::seconds::rep>(body.seconds)))
                                       : std::nullopt;
          run.updated_at = now;
        } else if constexpr (std::is_same_v<T, FilesPlanned>) {
          // A new plan replaces the previous one completely: planned totals, rows, counters and
          // samples all start over.
          run.planned_files = run.planned_receive_files = run.planned_bytes =
              run.planned_receive_bytes = 0;
          std::vector<SyncFileRow> rows;
          bool any_send = false, any_receive = false;
          for (auto& f : body.files) {
            auto valid = validate_activity_path(f.relative_path);
            if (!is_valid_path(valid)) continue;
            inc(run.planned_files);
            // A file of unknown size counts as a file but adds no bytes, so planned_bytes can be
            // lower than what is finally moved.
            if (f.size_known) run.planned_bytes = sat_add(run.planned_bytes, f.size);
            if (f.direction == SyncFileDirection::kReceive) {
              any_receive = true;
              inc(run.planned_receive_files);
              if (f.size_known)
                run.planned_receive_bytes = sat_add(run.planned_receive_bytes, f.size);
            } else if (f.direction == SyncFileDirection::kSend) {
              any_send = true;
            }
            // The totals above are updated before this limit, so they also cover files that get no
            // row.
            if (rows.size() < kMaxFileRows) {
              SyncFileRow row;
              row.path = std::get<0>(std::move(valid));
              row.lower_path = protocols::unicode_lower(row.path);
              row.size = f.size_known ? f.size : 0;
              row.size_known = f.size_known;
              row.direction = f.direction;
              row.updated_at = now;
              rows.push_back(std::move(row));
            }
          }
          run.rows = std::move(rows);
          run.in_progress.clear();
          // Built from the rows just stored; positions from an earlier plan would point at the
          // wrong files.
          run.index = build_file_index(run.rows);
          run.completed_files = run.failed_files = run.skipped_files = run.completed_receive_files =
              0;
          run.bytes_transferred = run.received_bytes = 0;
          run.send = RateSampler{};
          run.receive = RateSampler{};
          // A zero sample at planning time gives the first progress report a baseline: 3,000 bytes
          // after 2 s already yield 1,500 bytes per second.
          update_rate_sample(run.send, now, 0);
          update_rate_sample(run.receive, now, 0);
          run.receive_only = any_receive && !any_send;
          run.phase = SyncRunPhase::kPlanning;
          run.updated_at = now;
        } else if constexpr (std::is_same_v<T, FileUpdated>) {
          if (body.index < run.rows.size()) {
            apply_file_update(run, static_cast<std::size_t>(body.index), body.state, body.bytes,
                              body.retry_count, body.error, now);
          }
        } else if constexpr (std::is_same_v<T, FileUpdatedByPath>) {
          auto valid = validate_activity_path(body.relative_path);
          if (!is_valid_path(valid)) return;
          // Rows store the validated form of the path, so the lookup has to use that form too.
          auto it = run.index.find(std::get<0>(valid));
          // A path that is not in the plan changes nothing, updated_at included, so it does not
          // renew the lease.
          if (it == run.index.end()) return;
          apply_file_update(run, it->second, body.state, body.bytes, body.retry_count, body.error,
                            now);
        } else if constexpr (std::is_same_v<T, BytesTransferred>) {
          // An absolute total that replaces the sum built from file updates; a later file update
          // then adjusts it by that row's change.
          run.bytes_transferred = body.bytes;
          update_rate_sample(run.send, now, body.bytes);
          // Only in a plan that receives and does not send can the run's total also stand for the
          // received bytes.
          if (run.receive_only) {
            run.received_bytes = body.bytes;
            update_rate_sample(run.receive, now, body.bytes);
          }
          run.updated_at = now;
        } else if constexpr (std::is_same_v<T, RunFinished>) {
          std::optional<std::string> text;
          if (body.error) text = sanitize_activity_text(*body.error);
          SyncRunPhase wanted = body.phase;
          // A run that ends as completed with failed files is recorded as failed. With two
          // failures and no error given, the text becomes "2 file(s) failed".
          if (wanted == SyncRunPhase::kCompleted && run.failed_files > 0) {
            if (!text) text = std::to_string(run.failed_files) + " file(s) failed";
            wanted = SyncRunPhase::kFailed;
          }
          if (wanted == SyncRunPhase::kCompleted) {
            run.phase = SyncRunPhase::kCompleted;
          } else if (wanted == SyncRunPhase::kCancelled) {
            run.phase = SyncRunPhase::kCancelled;
          } else {
            // Any other phase ends as failed. Rows still in progress fail with the run, while
            // queued rows keep their state.
            for (auto& row : run.rows) {
              if (is_in_progress(row.state)) {
                row.state = SyncFileState::kFailed;
                row.updated_at = now;
                inc(run.failed_files);
              }
            }
            run.in_progress.clear();
            run.phase = SyncRunPhase::kFailed;
          }
          // Assigned even when empty, so an end without error text clears an earlier error.
          run.error = std::move(text);
          run.updated_at = now;
        }
      },
      event.body);
}

void SyncActivityTracker::record_activity(SyncActivityEvent event) {
  const WallTime now = event.at;
  std::optional<SyncRunDescriptor> built;
  {
    std::unique_lock lock(mu_);
    auto it = live_.find(event.activity_id);
    if (auto* started = std::get_if<RunStarted>(&event.body)) {
      // A repeated start for a live run changes nothing, so its rows and counters survive; its
      // descriptor is still offered again.
      if (it == live_.end()) {
        LiveSyncRun run;
        run.info = std::move(*started);
        run.run_id = event.activity_id;
        run.started_at = run.updated_at = now;
        it = live_.emplace(event.activity_id, std::move(run)).first;
      }
    } else if (it != live_.end()) {
      apply(it->second, event, now);
    }
    // Must come before expire_locked, which may erase the very run that the iterator points at.
    if (it != live_.end()) built = build_run_descriptor(it->second, now);
    expire_locked(now);
  }
  if (built) {
    std::shared_lock lock(publisher_mu_);
    if (publisher_) publisher_->try_send(*built);  // a full or closed queue drops it
  }
}

std::set<std::string> SyncActivityTracker::active_send_paths(std::string_view pair_id) const {
  std::set<std::string> out;
  const std::string_view base = strip_reverse_suffix(pair_id);
  std::shared_lock lock(mu_);
  for (const auto& [id, run] : live_) {
    // Only runs in which this side is the source and that are still active contribute paths.
    // Unlike the other queries this one takes no time, so it does not expire leases first.
    if (!is_active_phase(run.phase) || run.info.local_role != SyncLocalRole::kSource) continue;
    if (strip_reverse_suffix(run.info.sync_pair_id) != base) continue;
    for (const auto& row : run.rows) {
      if (row.direction == SyncFileDirection::kSend && is_unfinished(row.state)) {
        out.insert(row.path);
      }
    }
  }
  return out;
}

void SyncActivityTracker::set_progress_publisher(std::shared_ptr<ProgressQueue> queue) {
  std::unique_lock lock(publisher_mu_);
  publisher_ = std::move(queue);
}

void SyncActivityTracker::expire_inactive_sync_leases(WallTime now) {
  std::unique_lock lock(mu_);
  expire_locked(now);
}

// Needs mu_ held exclusively. The order matters: overdue runs fail first, ended runs then leave
// the live map by age and by count, and the history is trimmed after it has received them.
void SyncActivityTracker::expire_locked(WallTime now) {
  for (auto& [id, run] : live_) {
    if (is_active_phase(run.phase) && run.lease && now - run.updated_at > *run.lease) {
      run.phase = SyncRunPhase::kFailed;
      run.error = std::string(kLeaseExpiredText);
      // The failure counts as a fresh change, so the run stays in the live view for the full
      // retention time instead of being retired in the next step.
      run.updated_at = now;
    }
  }
  std::vector<SyncRunDescriptor> retired;
  for (auto it = live_.begin(); it != live_.end();) {
    if (!is_active_phase(it->second.phase) && now - it->second.updated_at > kTerminalLiveFor) {
      // Built as of the run's last change; using the present would make the measured rates look
      // stalled.
      retired.push_back(build_run_descriptor(it->second, it->second.updated_at));
      it = live_.erase(it);
    } else {
      ++it;
    }
  }
  std::vector<std::map<std::string, LiveSyncRun, std::less<>>::iterator> terminal;
  for (auto it = live_.begin(); it != live_.end(); ++it) {
    if (!is_active_phase(it->second.phase)) terminal.push_back(it);
  }
  // Drops the runs that changed longest ago: with 7 ended runs, the 2 oldest move to the history.
  // Erasing from a std::map leaves the other collected iterators valid.
  if (terminal.size() > kMaxTerminalLive) {
    std::stable_sort(terminal.begin(), terminal.end(), [](const auto& a, const auto& b) {
      return a->second.updated_at < b->second.updated_at;
    });
    const std::size_t drop = terminal.size() - kMaxTerminalLive;
    for (std::size_t i = 0; i < drop; ++i) {
      retired.push_back(build_run_descriptor(terminal[i]->second, terminal[i]->second.updated_at));
      live_.erase(terminal[i]);
    }
  }
  for (auto& d : retired) {
    std::string key(strip_reverse_suffix(d.sync_pair_id));
    auto h = history_.find(key);
    // Both legs of a pair share one entry, and a run retired late must not replace a newer one.
    if (h != history_.end() && h->second.updated_at > d.updated_at) continue;
    history_.insert_or_assign(std::move(key), std::move(d));
  }
  while (history_.size() > kMaxHistory) {
    auto oldest = std::min_element(
        history_.begin(), history_.end(),
        [](const auto& a, const auto& b) { return a.second.updated_at < b.second.updated_at; });
    history_.erase(oldest);
  }
  std::erase_if(history_,
                [&](const auto& kv) { return now - kv.second.updated_at > kHistoryKeptFor; });
}

std::vector<SyncRunDescriptor> SyncActivityTracker::list_sync_runs(WallTime now) {
  std::unique_lock lock(mu_);
  expire_locked(now);
  std::vector<SyncRunDescriptor> out;
  std::set<std::string, std::less<>> live_pairs;
  for (const auto& [id, run] : live_) {
    out.push_back(build_run_descriptor(run, now));
    live_pairs.insert(std::string(strip_reverse_suffix(run.info.sync_pair_id)));
  }
  for (const auto& [key, d] : history_) {
    // A pair with a live run is represented by that run alone, and its older result in the history
    // is left out.
    if (!live_pairs.contains(key)) out.push_back(d);
  }
  // Active runs come first, and within each group the most recently changed.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    const bool aa = is_active_phase(a.phase), ba = is_active_phase(b.phase);
    if (aa != ba) return aa;
    return a.updated_at > b.updated_at;
  });
  return out;
}

std::optional<SyncFilePage> SyncActivityTracker::query_sync_run_files(std::string_view run_id,
                                                                      const SyncFileQuery& query,
                                                                      WallTime now) {
  // Takes the exclusive lock itself, so it must run before the shared lock below is acquired.
  expire_inactive_sync_leases(now);
  const std::uint64_t limit = query.limit == 0 ? 100 : std::min<std::uint64_t>(query.limit, 200);
  const std::optional<std::string> needle =
      query.q ? std::optional<std::string>(protocols::unicode_lower(*query.q)) : std::nullopt;
  SyncFilePage page;
  page.run_id = std::string(run_id);
  std::uint64_t next = query.cursor;
  for (;;) {
    std::shared_lock lock(mu_);
    // Looked up again on each round, because the run may have been retired or replanned while the
    // lock was free. For the same reason the position is clamped to the current row count.
    auto it = live_.find(run_id);
    if (it == live_.end()) return std::nullopt;
    const auto& rows = it->second.rows;
    std::uint64_t i = std::min<std::uint64_t>(next, rows.size());
    const std::uint64_t hold_end = std::min<std::uint64_t>(i + kRowsPerHold, rows.size());
    for (; i < hold_end && page.items.size() < limit; ++i) {
      const auto& row = rows[i];
      if (query.state && *query.state != row.state) continue;
      if (needle && row.lower_path.find(*needle) == std::string::npos) continue;
      // The snapshot carries the row's position in the full plan, not in the filtered result,
      // which is the same numbering the cursor uses.
      page.items.push_back(SyncFileSnapshot{i, row.path, row.size, row.size_known, row.direction,
                                            row.state, row.bytes, row.retry_count, row.error,
                                            row.updated_at});
    }
    next = i;
    // Without a match, 1,200 rows take three rounds: 0 to 511, 512 to 1,023 and 1,024 to 1,199.
    if (next < rows.size() && page.items.size() < limit) {
      lock.unlock();
      std::this_thread::yield();
      continue;
    }
    // Set when the page filled up before the last row. The remaining rows have not been tested
    // against the filters, so the next page may turn out empty.
    if (next < rows.size()) page.next_cursor = next;
    return page;
  }
}

std::uint64_t SyncActivityTracker::count_active_sync_runs(WallTime now) {
  // Exclusive although this only counts, because expire_locked changes the maps; an overdue run is
  // failed first and so not counted.
  std::unique_lock lock(mu_);
  expire_locked(now);
  std::uint64_t n = 0;
  for (const auto& [id, run] : live_) {
    if (is_active_phase(run.phase)) ++n;
  }
  return n;
}

}  // namespace tarnbeck::sync
