// The three workbooks of the north export ("iec104_north.xlsx",
// "modbustcp_north.xlsx", "mqtt_north.xlsx") for a site of 200 devices with
// 1,000 points each. The export models are built once, straight in memory
// (the shape a generation run hands the writers); an iteration writes all
// three workbooks whole: cover sheet, one sheet per class, every device
// block and point row, the zip container, the flush and the rename into the
// export folder (under a scratch VANTOR_ROOT on the local disk).
//
// The site: 10 classes of 20 devices. A device's 1,000 points are, for IEC
// 104, 400 remote points, 400 measurements, 100 controls and 100
// regulations; for Modbus TCP 250 per table; for station MQTT 1,000 items.
// Every tenth point is a reserved row, every fiftieth has a description and
// one point per device has a dynamic description. So a workbook holds
// 200,000 point rows (about 1.6 million cells).
//
// Counters: bytes, the sizes of the three workbooks together; rows, the
// point rows written per iteration. The program log's threshold is LOG_ERR.
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "north/north_model.h"
#include "north/xlsx_export.h"
#include "platform/log.h"

namespace {

constexpr int kClasses = 10;
constexpr int kDevsPerClass = 20;
constexpr int kPoints = 1000;
const char *const kClassNames[kClasses] = {"PCS", "BMS", "CELL", "GRID_METER", "PV_METER",
                                           "DIDO", "AIRCOND", "TMS", "DG", "FIRE"};

// The tags and points the export models refer to, and the three models.
struct Site {
  std::deque<tag_t> tags;
  std::deque<std::string> texts;
  std::vector<std::unique_ptr<mq_north_tag_t>> points;
  mq_xlsx_book_t iec, mo, mq;

  const char *keep(std::string s) { return texts.emplace_back(std::move(s)).c_str(); }

  Site() {
    std::snprintf(iec.name, sizeof iec.name, "iec104_north.xlsx");
    std::snprintf(mo.name, sizeof mo.name, "modbustcp_north.xlsx");
    std::snprintf(mq.name, sizeof mq.name, "mqtt_north.xlsx");
    for (int c = 0; c < kClasses; ++c) {
      auto si = std::make_unique<mq_xlsx_sheet_t>();
      auto sm = std::make_unique<mq_xlsx_sheet_t>();
      auto sq = std::make_unique<mq_xlsx_sheet_t>();
      for (auto *s : {si.get(), sm.get(), sq.get()}) std::snprintf(s->name, sizeof s->name, "%s", kClassNames[c]);
      for (int d = 0; d < kDevsPerClass; ++d) {
        auto di = std::make_unique<mq_xlsx_dev_t>();
        std::snprintf(di->no, sizeof di->no, "%s%d", kClassNames[c], d + 1);
        std::snprintf(di->disp_name, sizeof di->disp_name, "%s", di->no);
        auto dm = std::make_unique<mq_xlsx_dev_t>(*di);
        auto dq = std::make_unique<mq_xlsx_dev_t>(*di);
        di->iec = iec_xlsx_dev_t{static_cast<uint16_t>(c * 32 + d + 2), {}, {}, {}, {}};
        dm->mo = mo_xlsx_dev_t{static_cast<unsigned>(c * 32 + d + 2), {}, {}, {}, {}};
        for (int p = 0; p < kPoints; ++p) {
          tag_t &t = tags.emplace_back();
          t.name = p == 7 ? "dischargeThreshold" : keep("Point" + std::to_string(p));
          t.disp_name = keep("Point " + std::to_string(p) + " of " + di->no);
          t.desc = p % 50 == 0 ? keep("A measured value of the device, number " + std::to_string(p)) : nullptr;
          t.data_type = p % 2;
          t.property = p % 25 == 0 ? PROPERTY_ALARM : PROPERTY_REALDATA;
          t.scale = p % 2 ? 0.1 : 1.0;
          t.active = p % 10 == 9 ? 1 : 0;
          auto pt = std::make_unique<mq_north_tag_t>();
          pt->tag = &t;
          pt->limit = p % 10 == 0 ? 1 : 0;
          iec_north_tag_t ir;
          ir.addr_P = 1 + p;
          ir.addr_S = 16385 + p;
          ir.addr = 24577 + p;
          ir.data_type = p % 2 ? TYPE_FLOAT : TYPE_SHORT;
          ir.coefficient = p % 2 ? 10.0 : 1.0;
          pt->iec = ir;
          mo_north_tag_t mr;
          const int table = p / 250;
          static const unsigned kBase[] = {1, 10001, 40001, 30001};
          mr.addr = kBase[table] + static_cast<unsigned>(p % 250) * 2;
          mr.function_code = static_cast<uint8_t>(table + 1);
          mr.data_type = p % 2 ? TYPE_FLOAT : TYPE_INT;
          pt->mo = mr;
          std::vector<mq_north_tag_t *> *ik = p < 400   ? &di->iec->rp_tag
                                              : p < 800 ? &di->iec->rm_tag
                                              : p < 900 ? &di->iec->rc_tag
                                                        : &di->iec->rr_tag;
          ik->push_back(pt.get());
          std::vector<mq_north_tag_t *> *mk[] = {&dm->mo->coil_tag, &dm->mo->inputb_tag, &dm->mo->hold_tag,
                                                 &dm->mo->inputr_tag};
          mk[table]->push_back(pt.get());
          mq_xlsx_item_t it;
          it.name = t.name;
          it.disp_name = t.disp_name;
          it.data_type = t.data_type;
          it.property = t.property;
          it.scale = t.scale.load();
          it.active = t.active.load();
          it.limit = pt->limit;
          if (t.desc != nullptr) it.desc = std::string(t.desc);
          dq->mq_xlsx_item.push_back(std::move(it));
          points.push_back(std::move(pt));
        }
        si->mq_xlsx_dev.push_back(std::move(di));
        sm->mq_xlsx_dev.push_back(std::move(dm));
        sq->mq_xlsx_dev.push_back(std::move(dq));
      }
      iec.mq_xlsx_sheet.push_back(std::move(si));
      mo.mq_xlsx_sheet.push_back(std::move(sm));
      mq.mq_xlsx_sheet.push_back(std::move(sq));
    }
  }
};

class ScratchRoot {
 public:
  ScratchRoot() {
    char tmpl[] = "/tmp/vb-xlsx-bench-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) dir_ = tmpl;
    ::setenv("VANTOR_ROOT", dir_.c_str(), 1);
  }
  ~ScratchRoot() {
    ::unsetenv("VANTOR_ROOT");
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  ScratchRoot(const ScratchRoot &) = delete;
  ScratchRoot &operator=(const ScratchRoot &) = delete;

 private:
  std::string dir_;
};

void BM_NorthXlsxThreeWorkbooks(benchmark::State &state) {
  ScratchRoot root;
  const int saved_level = g_ems_log_level;
  g_ems_log_level = LOG_ERR;
  Site site;
  int failures = 0;
  for (auto _ : state) {
    failures += create_iec_external_xlsx(&site.iec) != 0;
    failures += create_mo_external_xlsx(&site.mo) != 0;
    failures += create_mq_external_xlsx(&site.mq) != 0;
  }
  double bytes = 0;
  for (const char *n : {"iec104_north.xlsx", "modbustcp_north.xlsx", "mqtt_north.xlsx"}) {
    struct stat st {};
    if (::stat(xlsx_export_path(n).c_str(), &st) == 0) bytes += static_cast<double>(st.st_size);
  }
  state.counters["bytes"] = bytes;
  state.counters["rows"] = 3.0 * kClasses * kDevsPerClass * kPoints;
  state.counters["failures"] = failures;
  g_ems_log_level = saved_level;
}
BENCHMARK(BM_NorthXlsxThreeWorkbooks)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
