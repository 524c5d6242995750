/*
 * Checks how measurements become points and how those points are exported. Most tests record
 * through instruments of a meter, then call collect() on its provider and inspect the points
 * directly, some of them after conversion to OTLP. Instruments with the same attribute set add to
 * one point, and collecting does not reset it. The flush tests use exporters of their own, since
 * there the export itself, and what happens when it hangs, is what matters.
 */
#include "telemetry/metrics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>
#include <string>

#include "telemetry/otlp.h"

namespace kavro::telemetry {
namespace {

// Ten bounds make eleven buckets, the last for values above the highest bound.
const std::vector<double> kCheckpointBounds = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5};
const std::vector<double> kReconnectBounds = {0.1, 0.5, 1, 2, 5, 10, 30, 60, 120, 300};

TEST(Histogram, BucketTable) {
  struct Case {
    const std::vector<double>* bounds;
    double value;
    size_t bucket;
  };
  // A value goes to the first bucket whose bound is not below it: 0.005 stays in bucket 0, 0.0051
  // moves to 1, and 1 equals the bound at index 7. Zero and negative values land in bucket 0.
  const Case cases[] = {
      {&kCheckpointBounds, 0.003, 0},  {&kCheckpointBounds, 0.005, 0},  // upper bound inclusive
      {&kCheckpointBounds, 0.0051, 1}, {&kCheckpointBounds, 1, 7},
      {&kCheckpointBounds, 5, 9},      {&kCheckpointBounds, 7, 10},     // overflow bucket
      {&kReconnectBounds, 400, 10},    {&kReconnectBounds, 0, 0},
      {&kReconnectBounds, -1, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bucket_index(*c.bounds, c.value), c.bucket) << c.value;
  }
}

// Accepts whatever it is given and reports no loss; tests using it look at collect() instead.
class NullExporter : public MetricExporter {
 public:
  ExportOutcome export_metrics(std::vector<MetricData>&&, const Resource&, ExportLimit&) override { return {}; }
};

class MeterFixture : public ::testing::Test {
 protected:
  // Must be declared before meter, whose initialiser calls it.
  std::shared_ptr<MeterProvider> provider = std::make_shared<MeterProvider>(
      Resource(), std::make_shared<NullExporter>(), PeriodicReaderConfig{});
  Meter meter = provider->meter("kavro-sdk-core");

  // The pointer refers into the vector passed in, so the caller has to keep that vector while
  // using the result.
  const MetricData* find(const std::vector<MetricData>& all, std::string_view name) {
    for (const auto& m : all) {
      if (m.name == name) return &m;
    }
    return nullptr;
  }
};

TEST_F(MeterFixture, HistogramCountsSumMinMaxCumulatively) {
  auto h = meter.f64_histogram("d", "desc", "s", kCheckpointBounds);
  Attributes attrs = {kv("checkpoint.type", "step"), KeyValue{"success", AttributeValue(true)}};
  for (double v : {0.003, 0.003, 7.0, 0.2}) h.record(v, attrs);
  // Collected between the records to show that it resets nothing: the second collection must count
  // all five values, not just the last.
  auto first = provider->collect();
  h.record(0.01, attrs);
  auto second = provider->collect();
  const MetricData* m = find(second, "d");
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(m->points.size(), 1u);
  const MetricPoint& p = m->points[0];
  EXPECT_EQ(p.count, 5u);
  // 0.003 + 0.003 + 7.0 + 0.2 + 0.01.
  EXPECT_DOUBLE_EQ(p.sum, 7.216);
  EXPECT_DOUBLE_EQ(p.min, 0.003);
  EXPECT_DOUBLE_EQ(p.max, 7.0);
  std::vector<uint64_t> expected(11, 0);
  // Both 0.003 values fall in bucket 0, 0.01 equals the bound of bucket 1, 0.2 fits under 0.25 in
  // bucket 5, and 7.0 overflows into bucket 10.
  expected[0] = 2;
  expected[1] = 1;
  expected[5] = 1;
  expected[10] = 1;
  EXPECT_EQ(p.bucket_counts, expected);
  // A cumulative point keeps its start time from one collection to the next.
  EXPECT_EQ(m->start_unix_nano, find(first, "d")->start_unix_nano);
}

TEST_F(MeterFixture, AttributeSetsIgnoreOrderAndSeparatePoints) {
  auto c = meter.u64_counter("c", "", "events");
  c.add(1, {kv("a", "1"), kv("b", "2")});
  c.add(2, {kv("b", "2"), kv("a", "1")});
  c.add(5, {kv("a", "other")});
  auto all = provider->collect();
  const MetricData* m = find(all, "c");
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(m->points.size(), 2u);
  int64_t total_ab = 0;
  for (const auto& p : m->points) {
    // Told apart by size: the pair {a, b} has two attributes and holds 1 + 2, the other point has
    // one.
    if (p.attributes.size() == 2) total_ab = p.int_value;
  }
  EXPECT_EQ(total_ab, 3);
}

TEST_F(MeterFixture, RepeatedKeyKeepsLastValueAndPointsStaySortedByKey) {
  // A repeated key counts with its last value; the same set recorded again,
  // in another order or with the repeat, finds the same point.
  auto c = meter.u64_counter("r", "", "events");
  c.add(1, {kv("z", "1"), kv("a", "old"), KeyValue{"n", AttributeValue(int64_t{7})}, kv("a", "new")});
  c.add(2, {KeyValue{"n", AttributeValue(int64_t{7})}, kv("a", "new"), kv("z", "1")});
  // The value "old" is final here, so this is a different set from the two above, in which "new"
  // is the last value of a.
  c.add(4, {kv("a", "old"), kv("z", "1"), KeyValue{"n", AttributeValue(int64_t{7})}});
  // More keys than the lookup keeps on the stack: the same rules hold.
  Attributes wide, wide_reversed;
  // Numbering from 100 keeps the keys at equal length, so their text order is also their numeric
  // order and k100 sorts first.
  for (int i = 0; i < 20; ++i) wide.push_back(kv("k" + std::to_string(100 + i), std::to_string(i)));
  wide.push_back(kv("k100", "last"));
  // Skips the repeated k100 at the end of wide, then reverses the rest; the repeat is appended
  // again below so that "last" is still the final value for that key.
  wide_reversed.assign(wide.rbegin() + 1, wide.rend());
  wide_reversed.push_back(kv("k100", "last"));
  c.add(8, wide);
  c.add(16, wide_reversed);
  auto all = provider->collect();
  const MetricData* m = find(all, "r");
  ASSERT_NE(m, nullptr);
  // One point for a=new, one for a=old and one for both wide sets.
  ASSERT_EQ(m->points.size(), 3u);
  std::map<std::string, int64_t> by_a;
  for (const auto& p : m->points) {
    EXPECT_TRUE(std::is_sorted(p.attributes.begin(), p.attributes.end(),
                               [](const KeyValue& x, const KeyValue& y) { return x.key < y.key; }));
    const auto& first = p.attributes.front();
    if (p.attributes.size() == 3) {
      ASSERT_EQ(first.key, "a");
      by_a[std::get<std::string>(first.value)] = p.int_value;
    } else {
      ASSERT_EQ(p.attributes.size(), 20u);
      EXPECT_EQ(first, kv("k100", "last"));
      // 8 + 16, from the two orders of the wide set.
      EXPECT_EQ(p.int_value, 24);
    }
  }
  EXPECT_EQ(by_a, (std::map<std::string, int64_t>{{"new", 3}, {"old", 4}}));
}

TEST_F(MeterFixture, GaugeKeepsLastValueAndEmptyIdentityValue) {
  auto g = meter.i64_gauge("state", "", "");
  g.record(2, {kv("kavro.project.id", "")});
  // Zero is a value like any other: it must replace the 2 and not be taken for "nothing recorded".
  g.record(0, {kv("kavro.project.id", "")});
  auto all = provider->collect();
  const MetricData* m = find(all, "state");
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(m->points.size(), 1u);
  EXPECT_EQ(m->points[0].int_value, 0);
  // An empty attribute value is kept as an attribute, not dropped.
  EXPECT_EQ(std::get<std::string>(m->points[0].attributes[0].value), "");
  auto otlp = to_otlp_metrics(all, Resource());
  const auto& metric = otlp.resource_metrics(0).scope_metrics(0).metrics(0);
  EXPECT_TRUE(metric.has_gauge());
  EXPECT_EQ(metric.gauge().data_points(0).as_int(), 0);
}

TEST_F(MeterFixture, NoProviderMeansInertInstruments) {
  // A default-constructed Meter has no provider, so nothing recorded through it may reach the
  // fixture's provider, which has no instruments of its own here.
  Counter c = Meter().u64_counter("x", "", "");
  c.add(1, {});  // must not crash, records nowhere
  Histogram h = Meter().f64_histogram("y", "", "", {1});
  h.record(1, {});
  EXPECT_TRUE(provider->collect().empty());
}

TEST_F(MeterFixture, OtlpHistogramCarriesBoundsAndCumulativeTemporality) {
  auto h = meter.f64_histogram("h", "desc", "s", kReconnectBounds);
  h.record(400, {});
  auto req = to_otlp_metrics(provider->collect(), Resource({kv("service.name", "kavro-worker")}));
  const auto& metric = req.resource_metrics(0).scope_metrics(0).metrics(0);
  EXPECT_EQ(req.resource_metrics(0).scope_metrics(0).scope().name(), "kavro-sdk-core");
  ASSERT_TRUE(metric.has_histogram());
  EXPECT_EQ(metric.histogram().aggregation_temporality(),
            opentelemetry::proto::metrics::v1::AGGREGATION_TEMPORALITY_CUMULATIVE);
  const auto& dp = metric.histogram().data_points(0);
  EXPECT_EQ(dp.explicit_bounds_size(), 10);
  EXPECT_EQ(dp.bucket_counts_size(), 11);
  // 400 is above the highest bound, 300, so it is counted in the last bucket.
  EXPECT_EQ(dp.bucket_counts(10), 1u);
}

TEST_F(MeterFixture, ForceFlushExportsFromReaderThread) {
  class Counting : public MetricExporter {
   public:
    ExportOutcome export_metrics(std::vector<MetricData>&& m, const Resource&, ExportLimit&) override {
      // Counts metrics, not points; the single counter below makes one.
      exported += m.size();
      return {};
    }
    // Atomic, as the export may run on another thread than the one reading the count.
    std::atomic<size_t> exported{0};
  };
  auto exporter = std::make_shared<Counting>();
  auto p = std::make_shared<MeterProvider>(Resource(), exporter, PeriodicReaderConfig{});
  p->meter("s").u64_counter("n", "", "").add(1, {});
  EXPECT_TRUE(p->force_flush(std::chrono::seconds(5)));
  EXPECT_EQ(exporter->exported.load(), 1u);
}

// The scheduled export under way waits for a collector that never comes, on
// a time-out far beyond the flush's: the flush stops it when its own time
// runs out and ends in time, the points counted as not delivered.
TEST_F(MeterFixture, ForceFlushStopsAScheduledExportStillWaiting) {
  class Waiting : public MetricExporter {
   public:
    ExportOutcome export_metrics(std::vector<MetricData>&& m, const Resource&, ExportLimit& limit) override {
      // Fulfils the promise on the first call alone, since setting it a second time would throw.
      if (calls++ == 0) began.set_value();
      // Returns early when the flush stops the limit; otherwise it would hold the export for the
      // hour.
      limit.wait_until(std::chrono::steady_clock::now() + std::chrono::hours(1));
      return ExportOutcome{m.size(), "the collector could not be reached in time"};
    }
    std::atomic<int> calls{0};
    std::promise<void> began;
  };
  auto exporter = std::make_shared<Waiting>();
  auto began = exporter->began.get_future();
  // The short interval starts an export without any flush, and the ten-minute time-out ensures
  // that its own deadline cannot be what ends the wait within the test's second.
  auto p = std::make_shared<MeterProvider>(
      Resource(), exporter,
      PeriodicReaderConfig{.interval = std::chrono::milliseconds(20), .timeout = std::chrono::minutes(10)});
  p->meter("s").u64_counter("n", "", "").add(1, {});
  ASSERT_EQ(began.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(p->force_flush(std::chrono::milliseconds(1000)));
  EXPECT_EQ(p->undelivered(), 1u);
}

// A label with unbounded values: the instrument keeps kCardinalityLimit
// points, the sets seen first keep their own, every later one folds into the
// overflow point, and no count is lost.
TEST_F(MeterFixture, AttributeSetsBeyondTheLimitFoldIntoOneOverflowPoint) {
  auto counter = meter.u64_counter("requests", "", "");
  auto histogram = meter.f64_histogram("latency", "", "s", {1.0});
  constexpr int kNames = 5000;
  for (int i = 0; i < kNames; ++i) {
    Attributes attrs = {kv("component.name", "c" + std::to_string(i))};
    counter.add(2, attrs);
    // The first 3000 names go to the bucket up to 1.0 and the other 2000 above it, so the overflow
    // point's buckets show which names were folded.
    histogram.record(i < 3000 ? 0.5 : 1.5, attrs);
  }
  counter.add(1, {kv("component.name", "c0")});  // a set kept before the limit stays its own
  auto all = provider->collect();
  for (const char* name : {"requests", "latency"}) {
    const MetricData* m = find(all, name);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->points.size(), kCardinalityLimit) << name;
    // The overflow point is recognised by its single marker attribute, set to the boolean true.
    auto overflow = std::find_if(m->points.begin(), m->points.end(), [](const MetricPoint& p) {
      return p.attributes.size() == 1 && p.attributes[0].key == kOverflowAttribute &&
             p.attributes[0].value == AttributeValue(true);
    });
    ASSERT_NE(overflow, m->points.end()) << name;
    // One of the permitted points is the overflow point itself, leaving kCardinalityLimit - 1 for
    // sets of their own. With a limit of 2000, for example, 1999 names would keep theirs and 3001
    // would fold.
    const uint64_t folded = kNames - (kCardinalityLimit - 1);
    if (m->kind == InstrumentKind::Counter) {
      int64_t total = 0;
      for (const auto& p : m->points) total += p.int_value;
      // Every name added 2 and c0 one more, so the sum over the points is 10001 wherever each add
      // ended up.
      EXPECT_EQ(total, 2 * kNames + 1);
      EXPECT_EQ(overflow->int_value, static_cast<int64_t>(2 * folded));
      auto c0 = std::find_if(m->points.begin(), m->points.end(), [](const MetricPoint& p) {
        // The empty check comes first because attributes[0] must not be read on a point without
        // attributes.
        return !p.attributes.empty() && p.attributes[0].value == AttributeValue(std::string("c0"));
      });
      ASSERT_NE(c0, m->points.end());
      // 2 from the loop and 1 added after the limit was reached.
      EXPECT_EQ(c0->int_value, 3);
    } else {
      EXPECT_EQ(overflow->count, folded);
      // The names that kept a point are the earliest, so they are missing from the low bucket
      // alone; a limit of 2000 would give 1001 and 2000.
      EXPECT_EQ(overflow->bucket_counts, (std::vector<uint64_t>{3000 - (kCardinalityLimit - 1), 2000}));
    }
  }
}

}  // namespace
}  // namespace kavro::telemetry
