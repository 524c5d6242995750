// Drives the telemetry pipeline end to end for the fake-collector tests: sets
// up telemetry against OTEL_EXPORTER_OTLP_ENDPOINT, records one of each kind
// of signal, then shuts down (which must deliver everything queued). The
// parent trace comes from KAVRO_DEMO_TRACEPARENT. Exits 0, or prints the
// set-up error and exits 1.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "log/log.h"
#include "telemetry/python_api.h"
#include "telemetry/spans.h"
#include "telemetry/telemetry.h"
#include "telemetry/tracer.h"
#include "telemetry/worker_metrics.h"

using namespace kavro;
using namespace kavro::telemetry;

int main() {
  auto init = init_telemetry("demo-app", "1.2.3");
  if (!init) {
    std::printf("init failed: %s\n", init.error().to_string().c_str());
    return 1;
  }
  // A second call with other arguments changes nothing.
  if (!init_telemetry("other-app", "9.9.9")) return 2;

  Metadata incoming;
  if (const char* tp = std::getenv("KAVRO_DEMO_TRACEPARENT")) incoming["traceparent"] = tp;
  incoming["baggage"] = "region=eu";
  Context parent = extract_context_from_runtime_message(incoming);

  Metadata meta{{"run_id", "run-42"}, {"attempt", "3"}, {"tenant_id", "tenant-a"}};
  auto component = create_component_span("greet", "function", "demo-app", "worker-1", "run-42",
                                         parent, &meta);
  record_execution_request("greet", "function");
  {
    ContextScope scope(parent.with_span(component));
    // Transport-internal spans exist in-process but never reach the collector.
    auto transport = global_tracer("kavro-sdk-core").start("poll_next", SpanKind::Internal, {});
    auto frames = global_tracer("kavro-sdk-core").start("FramedRead::decode_frame", SpanKind::Internal, {});
    frames->end();
    transport->end();

    auto tool = create_tool_execution_span("search", std::string("call-1"), std::string("Web search"),
                                           std::string(2500, 'a'));
    record_tool_success(*tool, std::string(5001, 'r'));
    tool->end();

    log::warn("kavro_sdk_core::demo", "component running");
    log::info("kavro_sdk_core::demo", "filtered out by the default OTLP filter");
    log_from_python(PythonLogRecord{.level = "critical", .message = "python says hi",
                                    .target = "app", .run_id = "run-42"});
  }
  component->set_status(StatusCode::Ok);
  component.reset();

  // A Python record with explicit ids links to them, not to the thread's context.
  log_from_python(PythonLogRecord{.level = "warning", .message = "linked",
                                  .trace_id = "0af7651916cd43dd8448eb211c80319c",
                                  .span_id = "b7ad6b7169203331"});

  record_checkpoint("step", true, "exp-1", 0.003);
  record_checkpoint("step", true, "exp-1", 7.0);
  update_connection_state(2);
  update_connection_state(0);
  record_worker_memory_metrics("python", "execute", "greet", "function",
                               {{"rss_bytes", 1048576}, {"heap", 4096}});

  shutdown_telemetry();
  return 0;
}
