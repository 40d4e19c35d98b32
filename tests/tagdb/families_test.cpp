// The registry of protocol families, and the families the tag database's
// tests build their devices with: every test of this program starts with
// the families registered as the start-up registers them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "fieldbus/fieldbus.h"
#include "fieldbus/proto_custom.h"
#include "fieldbus/proto_ydt1363.h"
#include "group/group.h"
#include "meter/modbus_channel.h"
#include "tagdb/device.h"
#include "tagdb/device_config.h"
#include "tagdb/device_fixture.h"
#include "tagdb/dispatch.h"
#include "tagdb/family_support.h"
#include "tagdb/site_fixture.h"
#include "tagdb/tag_build.h"

namespace {

// GoogleTest calls SetUp of a global environment before the first test starts, so no test has to
// register the real families itself.
class Families : public ::testing::Environment {
 public:
  void SetUp() override {
    meter_register_channel_functions();
    fieldbus_register_channel_functions();
    group_register_channel_functions();
  }
};

// The initializer runs before main, early enough for the test run to pick the environment up.
// GoogleTest takes ownership of the object, so nothing here deletes it.
[[maybe_unused]] ::testing::Environment *const g_families = ::testing::AddGlobalTestEnvironment(new Families);

// A family of its own put over the custom and YD/T 1363 types while it
// lives; the real ones come back afterwards.
struct FakeFamily {
  // Shared by every FakeFamily of the process and not reset by the constructor, so a test sets it
  // to 0 before it counts.
  static inline int channels_made = 0;
  // A refused channel is counted too, because the increment comes before the name check. The
  // shared_ptr<void> still destroys its content as a uint32_t.
  static std::shared_ptr<void> transport(const channel_t *chan) {
    ++channels_made;
    if (std::strcmp(chan->channel, "NOWHERE") == 0) return nullptr;
    return std::make_shared<uint32_t>(42);
  }
  // Every address but "bad", a null one included, gives the number 7, so a 7 in a device shows
  // that this function made its record.
  static bool address(device_t *dev, const char *addr) {
    if (addr != nullptr && std::strcmp(addr, "bad") == 0) return false;
    vb::tagdb::hold_address_number(dev, 7);
    return true;
  }
  static int fn(channel_t *) { return 0; }
  // The list ends with a null pointer. "dlt645" is also the name of an adapter outside this
  // family, which lets a test see whose adapter a probe finds first.
  static inline const char *const names[] = {"fake_adapter", "dlt645", nullptr};
  static inline device_adapter adapter{names, nullptr, nullptr, nullptr};

  // The registry hands back this very address, so the object must stay in place while it is
  // registered.
  protocol_family f;
  FakeFamily() {
    f.name = "fake";
    f.types = {PROTOCOL_TYPE_YDT1363_2014, PROTOCOL_TYPE_CUSTOM};
    f.device_address = address;
    f.channel_transport = transport;
    f.channel.function = fn;
    f.adapters = {&adapter};
    tagdb_register_protocol_family(&f);
  }
  // The destructor body runs before f is destroyed, so both types point to the real families again
  // by the time f is gone.
  ~FakeFamily() {
    tagdb_register_protocol_family(custom_family());
    tagdb_register_protocol_family(ydt1363_family());
  }
};

}  // namespace

TEST(FamilyRegistry, LookUpsFollowTheRegistration) {
  const protocol_family *before = tagdb_protocol_family(PROTOCOL_TYPE_CUSTOM);
  ASSERT_NE(before, nullptr);
  {
    FakeFamily fake;
    EXPECT_EQ(tagdb_protocol_family(PROTOCOL_TYPE_CUSTOM), &fake.f);
    EXPECT_EQ(tagdb_protocol_family(PROTOCOL_TYPE_YDT1363_2014), &fake.f);
    EXPECT_EQ(tagdb_channel_protocol(PROTOCOL_TYPE_CUSTOM).function, FakeFamily::fn);

    // Each family once, in the order of the lowest type it serves.
    const std::vector<const protocol_family *> all = tagdb_protocol_families();
    EXPECT_EQ(std::count(all.begin(), all.end(), &fake.f), 1);
    EXPECT_EQ(std::count(all.begin(), all.end(), before), 0) << "no type is left to the replaced family";
    // Starting at -1 lets a lowest type of 0 pass. The strict comparison also fails on a family
    // listed twice, since its lowest type would repeat.
    int last = -1;
    for (const protocol_family *f : all) {
      int lowest = PROTOCOL_TYPE_MAX;
      for (protocol_type_t t : f->types) lowest = std::min(lowest, static_cast<int>(t));
      EXPECT_GT(lowest, last) << f->name;
      last = lowest;
    }

    // The channel steps of one type change alone; its family stays.
    channel_protocol_t other;
    tagdb_register_channel_protocol(PROTOCOL_TYPE_CUSTOM, other);
    EXPECT_EQ(tagdb_channel_protocol(PROTOCOL_TYPE_CUSTOM).function, nullptr);
    EXPECT_EQ(tagdb_channel_protocol(PROTOCOL_TYPE_YDT1363_2014).function, FakeFamily::fn);
    EXPECT_EQ(tagdb_protocol_family(PROTOCOL_TYPE_CUSTOM), &fake.f);
  }
  EXPECT_EQ(tagdb_protocol_family(PROTOCOL_TYPE_CUSTOM), before);
  // The first two values lie just outside the range of types; the other two are types that no
  // family serves.
  for (int t : {-1, static_cast<int>(PROTOCOL_TYPE_MAX), static_cast<int>(PROTOCOL_TYPE_NONE), static_cast<int>(PROTOCOL_TYPE_SCRIPT)})
    EXPECT_EQ(tagdb_protocol_family(t), nullptr) << t;
}

// The device construction asks the family of the device's protocol for
// the address record, the channel's transport and the adapters.
TEST(FamilyRegistry, DevicesAndChannelsAreMadeByTheirFamily) {
  // Declared before the site, so it is destroyed after it, and the site's channels and devices
  // never outlive their family.
  FakeFamily fake;
  {
    vb::test::MadeDevice m(vb::test::device_entry("custom", "1"));
    ASSERT_NE(m.dev, nullptr);
    EXPECT_EQ(m.u32(), 7u) << "the family's record, not the custom address";
  }
  {
    vb::test::MadeDevice m(vb::test::device_entry("custom", "bad"));
    EXPECT_EQ(m.dev, nullptr) << "refused by its family";
    EXPECT_EQ(m.business("创建失败"), 1);
  }
  EXPECT_EQ(device_adapter_probe("fake_adapter"), &FakeFamily::adapter);
  EXPECT_NE(device_adapter_probe("dlt645"), &FakeFamily::adapter) << "families of lower types are searched first";

  vb::test::Site site;
  site.write_template("y.json", R"({"info":{"protocol":["ydt1363_2014"]},"read_reg":[{"tag":"a","prot":[]}]})");
  FakeFamily::channels_made = 0;
  site.load(vb::test::one_class("OTHERS", {vb::test::dev_entry("F1", "RS485_7", "ydt1363_2014", "y.json", ""),
                                           vb::test::dev_entry("F2", "NOWHERE", "ydt1363_2014", "y.json", "")}));
  ASSERT_NE(site.channel("RS485_7"), nullptr);
  // The cast must match the type that transport allocates; 42 shows that the channel holds the
  // family's own object.
  EXPECT_EQ(*static_cast<uint32_t *>(site.channel("RS485_7")->proto_ptr), 42u);
  EXPECT_EQ(site.channel("NOWHERE"), nullptr) << "no transport, no channel";
  EXPECT_EQ(site.device("F2"), nullptr);
  // One call for each channel, 1 made + 1 refused = 2, so the refused one was not tried again.
  EXPECT_EQ(FakeFamily::channels_made, 2);
  tag_t *a = site.tag("F1.a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->proto_ptr, nullptr) << "a family without point rules";
  // The field is a char: where char is signed, 255 reads back as -1, and the cast turns it into
  // 255 again.
  EXPECT_EQ(static_cast<unsigned char>(a->poll_list_type), 255u) << "and without blocks: no block";
}
