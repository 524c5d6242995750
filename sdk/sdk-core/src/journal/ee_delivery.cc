// ExecutionEngineDelivery (ee_delivery.h): one drained batch split between
// the EventStream, the dispatch stream and one batch write.
#include "journal/ee_delivery.h"

#include "journal/records.h"
#include "log/log.h"

namespace kavro::journal {

// Sorts a drained batch in one pass: boundary events gather in a request and, side by side, in
// `batch.kept`, while streaming-only events of watched runs collect in a local list. A request
// that is full is written in the middle of the pass; the list is handed over once the pass ends,
// and the last request goes out after that. A failed write ends the pass, since by then the batch
// has been settled with the queue.
bool ExecutionEngineDelivery::is_streaming(const JournalEventMessage& e) {
  // What the producer knew holds: the run's reply may have gone since.
  if (e.run_streaming) return *e.run_streaming;
  auto runs = s_.streaming_runs->lock();
  if (!runs) {
    log::warn(kWorkerLogTarget, "streaming_runs mutex poisoned, assuming non-streaming for run_id={}", e.run_id);
    return false;
  }
  // The flag is kept by run key: a step's events ("run-7:step-1") are the run's.
  auto it = (*runs)->find(std::string(run_key(e.run_id)));
  // An entry alone is not enough: a run whose count is back at 0 is treated like one with no
  // entry.
  return it != (*runs)->end() && it->second > 0;
}

void ExecutionEngineDelivery::hand_over(std::vector<JournalEventMessage> events) {
  std::erase_if(events, [&](const JournalEventMessage& e) { return !is_streaming(e); });
  if (!events.empty()) s_.live->put(std::move(events));
}

rt::Task<bool> ExecutionEngineDelivery::write(HeldEvents& batch, api::v1::WriteJournalEventsBatchRequest request,
                                               uint64_t& delivered, DeliveryOutcome& outcome, bool give_up_single) {
  // Counted now because the request is moved into the call below, while the count is still needed
  // for the log and for settling a failure.
  const int sent_requests = request.events_size();
  if (!client_) {
    auto c = co_await s_.backend->connect_execution_engine(s_.ee_endpoint);
    if (!c) {
      if (c.error().invalid_endpoint) {
        log::error(kWorkerLogTarget, "Flush task: invalid EE endpoint {}: {}", s_.ee_endpoint, c.error().text);
      } else {
        log::warn(kWorkerLogTarget, "Flush task: failed to connect to EE {}: {}", s_.ee_endpoint, c.error().text);
      }
      // Nothing was sent, so `give_up_single` plays no part here: even a lone event goes back.
      batch.requeue_all();
      s_.queue.record_error();
      outcome.failed = true;
      co_return false;
    }
    log::debug(kWorkerLogTarget, "Flush task: EE client connected to {}", s_.ee_endpoint);
    client_ = *c;
  }
  auto r = co_await client_->write_journal_events_batch(std::move(request));
  if (r) {
    const int32_t written = r->written_count();
    // The count is signed: cast directly, -1 would add 2^64 - 1 to the total.
    delivered += written > 0 ? static_cast<uint64_t>(written) : 0;
    if (r->errors_size() > 0) {
      log::warn(kWorkerLogTarget, "Flush task: {} boundary events had errors (written={})", r->errors_size(), written);
      for (const auto& err : r->errors()) log::warn(kWorkerLogTarget, "  event[{}]: {}", err.index(), err.error_message());
    } else {
      log::debug(kWorkerLogTarget, "Flush task: wrote {} boundary events to EE", sent_requests);
    }
    // Errors of single events are only logged above. A call that succeeded settles the whole
    // request, so none of its events is queued again.
    batch.kept.clear();
    co_return true;
  }
  log::warn(kWorkerLogTarget, "Flush task: WriteJournalEventsBatch failed: {}", r.error().message());
  client_.reset();
  s_.queue.record_error();
  settle_failed_write(batch, s_.queue, r.error(), static_cast<std::size_t>(sent_requests), give_up_single,
                      "the execution engine", outcome);
  co_return false;
}

rt::Task<DeliveryOutcome> ExecutionEngineDelivery::deliver(HeldEvents& batch, bool give_up_single,
                                                           rt::LockGuard* order) {
  DeliveryOutcome outcome;
  uint64_t delivered = 0;
  std::vector<JournalEventMessage> live;
  const std::size_t limit = s_.max_message_bytes;
  api::v1::WriteJournalEventsBatchRequest request;
  BatchCut cut(limit);
  bool stopped = false;

  while (!batch.rest.empty()) {
    JournalEventMessage& e = batch.rest.front();
    if (!e.is_sse_only) {
      api::v1::WriteJournalEventRequest item = write_journal_event_request(e, s_.project_id, s_.deployment_id);
      const std::size_t size = repeated_entry_size(item.ByteSizeLong());
      // Tested before the cut, so an event that could not fit even alone is dropped without
      // forcing out the write gathered so far.
      if (cut.too_large(size)) {
        drop_unsendable(s_.queue, e, size, limit, "WriteJournalEventsBatch");
        batch.rest.pop_front();
        continue;
      }
      // For boundary b1, streamed s1, boundary b2 with the cut before b2: b1 is written now, s1
      // stays in `live` until the loop ends, and b2 opens the next request. `e` is still in
      // `batch.rest` at this point, so a failed write puts it back with the others.
      if (cut.full_before(size)) {
        // The write gathered so far goes first; this event starts the next.
        if (!co_await write(batch, std::move(request), delivered, outcome, give_up_single)) {
          stopped = true;
          break;
        }
        request = {};
        cut.clear();
      }
      *request.add_events() = std::move(item);
      cut.add(size);
      // Kept in step with the request, entry for entry, so that a failed write can return exactly
      // what it carried.
      batch.kept.push_back(std::move(e));
      batch.rest.pop_front();
      continue;
    }
    if (!is_streaming(e)) {
      batch.rest.pop_front();  // nobody watches this run live
      continue;
    }
    live.push_back(std::move(e));
    batch.rest.pop_front();
  }

  // In queue order after whatever was handed over before.
  const uint64_t streamed = live.size();
  // Runs after a failed write too: these events have already left the batch, so nothing else would
  // deliver them.
  if (!live.empty()) s_.live->put(std::move(live));
  if (order) order->unlock();  // every streamed event of the batch is on its way
  if (!stopped && request.events_size() > 0) {
    // The result can be ignored: a failure is already recorded in `outcome`, and no further write
    // follows.
    co_await write(batch, std::move(request), delivered, outcome, give_up_single);
  }

  // Writes that succeeded count even if a later one failed: 40 and 25 written before a failure are
  // recorded as 65.
  if (delivered > 0) s_.queue.record_sent_batch(delivered, 0);
  if (delivered + streamed > 0) {
    log::debug(kWorkerLogTarget, "Flushed {} journal events (boundary={}, sse_only={} handed over, queue_size={})",
               delivered + streamed, delivered, streamed, s_.queue.len());
  }
  co_return outcome;
}

}  // namespace kavro::journal
