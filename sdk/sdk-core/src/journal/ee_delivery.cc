// ExecutionEngineDelivery (ee_delivery.h): one drained batch split between
// the EventStream, the dispatch stream and one batch write.
#include "journal/ee_delivery.h"

#include "journal/records.h"
#include "log/log.h"

namespace kavro::journal {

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
  return it != (*runs)->end() && it->second;
}

std::string ExecutionEngineDelivery::lease_id(const JournalEventMessage& e) {
  if (!e.lease_id.empty()) return e.lease_id;  // the lease of the attempt that queued it
  // A broken lock is read all the same: the lease only labels the message.
  auto tracking = s_.run_tracking->lock_anyway();
  auto it = tracking->find(e.run_id);
  // A step's events ("run-7:step-1") take the lease of the run's dispatch.
  if (it == tracking->end()) it = tracking->find(std::string(run_key(e.run_id)));
  return it == tracking->end() ? std::string() : it->second;
}

rt::Task<bool> ExecutionEngineDelivery::reopen_stream() {
  if (!s_.reopen_event_stream) co_return false;
  auto opened = co_await s_.reopen_event_stream();
  if (!opened) co_return false;
  s_.event_stream_sender = std::move(*opened);
  co_return true;
}

rt::Task<bool> ExecutionEngineDelivery::write(HeldEvents& batch, api::v1::WriteJournalEventsBatchRequest request,
                                               uint64_t& delivered, DeliveryOutcome& outcome, bool give_up_single) {
  const int sent_requests = request.events_size();
  if (!client_) {
    auto c = co_await s_.backend->connect_execution_engine(s_.ee_endpoint);
    if (!c) {
      if (c.error().invalid_endpoint) {
        log::error(kWorkerLogTarget, "Flush task: invalid EE endpoint {}: {}", s_.ee_endpoint, c.error().text);
      } else {
        log::warn(kWorkerLogTarget, "Flush task: failed to connect to EE {}: {}", s_.ee_endpoint, c.error().text);
      }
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
    delivered += written > 0 ? static_cast<uint64_t>(written) : 0;
    if (r->errors_size() > 0) {
      log::warn(kWorkerLogTarget, "Flush task: {} boundary events had errors (written={})", r->errors_size(), written);
      for (const auto& err : r->errors()) log::warn(kWorkerLogTarget, "  event[{}]: {}", err.index(), err.error_message());
    } else {
      log::debug(kWorkerLogTarget, "Flush task: wrote {} boundary events to EE", sent_requests);
    }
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
  uint64_t sse_delivered = 0;
  const std::size_t limit = s_.max_message_bytes;
  api::v1::WriteJournalEventsBatchRequest request;
  BatchCut cut(limit);
  bool stopped = false;

  while (!batch.rest.empty()) {
    JournalEventMessage& e = batch.rest.front();
    if (!e.is_sse_only) {
      api::v1::WriteJournalEventRequest item = write_journal_event_request(e, s_.project_id, s_.deployment_id);
      const std::size_t size = repeated_entry_size(item.ByteSizeLong());
      if (cut.too_large(size)) {
        drop_unsendable(s_.queue, e, size, limit, "WriteJournalEventsBatch");
        batch.rest.pop_front();
        continue;
      }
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
      batch.kept.push_back(std::move(e));
      batch.rest.pop_front();
      continue;
    }
    if (!is_streaming(e)) {
      batch.rest.pop_front();  // nobody watches this run live
      continue;
    }
    bool sent = false;
    if (s_.event_stream_sender) {
      auto msg = event_stream_message(e, s_.project_id, s_.worker_id);
      // One message over the limit would end the stream for every event on it.
      if (std::size_t size = msg.ByteSizeLong(); size > limit) {
        drop_unsendable(s_.queue, e, size, limit, "EventStream");
        batch.rest.pop_front();
        continue;
      }
      auto refused = co_await s_.event_stream_sender->send(std::move(e), std::move(msg));
      if (refused && refused->recovered.empty() && co_await reopen_stream()) {
        auto again = event_stream_message(refused->event, s_.project_id, s_.worker_id);
        refused = co_await s_.event_stream_sender->send(std::move(refused->event), std::move(again));
      }
      sent = !refused;
      if (refused) {
        e = std::move(refused->event);
        if (!refused->recovered.empty()) {
          batch.put_front(std::move(refused->recovered));
          continue;
        }
        log::warn(kWorkerLogTarget, "EventStream send failed, falling back to dispatch stream: type={} run_id={} error={}",
                  e.event_type, e.run_id, kClosedChannelText);
      }
    }
    if (!sent) {
      auto msg = dispatch_event_message(e, s_.worker_id, dispatch_fallback_metadata(e, s_.project_id, s_.deployment_id),
                                        lease_id(e));
      // Likewise for the coordinator stream, which carries every run's replies.
      if (std::size_t size = msg.ByteSizeLong(); size > limit) {
        drop_unsendable(s_.queue, e, size, limit, "dispatch stream");
        batch.rest.pop_front();
        continue;
      }
      sent = co_await s_.dispatch_sender.send(std::move(msg));
      if (!sent) {
        log::warn(kWorkerLogTarget, "Failed to send SSE-only event via dispatch fallback: type={} run_id={} error={}",
                  e.event_type, e.run_id, kClosedChannelText);
        // The failed event and everything after it go back, in order, for a
        // later tick; the boundary events gathered so far are still written.
        batch.requeue_rest();
        s_.queue.record_error();
        outcome.failed = true;
        break;
      }
    }
    ++delivered;
    ++sse_delivered;
    batch.rest.pop_front();
  }

  if (order) order->unlock();  // every streamed event of the batch is on its way
  if (!stopped && request.events_size() > 0) {
    co_await write(batch, std::move(request), delivered, outcome, give_up_single);
  }

  if (delivered > 0) {
    s_.queue.record_sent_batch(delivered, sse_delivered);
    log::debug(kWorkerLogTarget, "Flushed {} journal events (boundary={}, sse_only={}, queue_size={})", delivered,
               delivered - sse_delivered, sse_delivered, s_.queue.len());
  }
  co_return outcome;
}

}  // namespace kavro::journal
