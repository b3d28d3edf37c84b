// The wave-type library: the wave type object of each display type, the
// conversion under a draw context's calibration, the entries it leaves
// unused, and what it says about a calibration tree.
#include <Item.h>
#include <WaveType.h>

#include <gtest/gtest.h>

#include <memory>

namespace {

constexpr const char *kO2 = "8546FD95-A82C-41FE-BD52-136222C2AE00";
constexpr const char *kPulse = "8896FE86-6717-48CE-93F0-5BE77320FAC5";
constexpr const char *kPosition = "0750C545-E965-42E4-A01E-E83074F4ABB9";

std::unique_ptr<CKeyTree> Tree(const std::string &text)
{
    auto tree = std::make_unique<CKeyTree>();
    NvItemParseError error = {};
    EXPECT_TRUE(tree->FromString(text.c_str(), -1, &error)) << text << " at " << error.nOffset;
    return tree;
}

double Convert(const CWaveTypeDrawContext &context, MTG_DISPLAY_TYPE type, double raw)
{
    double value = -12345;
    WaveTypePtrLookup(type)->ConvertValue(context.GetValue(), raw, &value);
    return value;
}

std::string Q(const char *s)
{
    return std::string("\"") + s + "\"";
}

} // namespace

TEST(WaveType, EachDisplayTypeHasItsObject)
{
    struct {
        MTG_DISPLAY_TYPE type;
        const char *name;
    } known[] = {{MTG_DISPLAY_OSAT_EXTERNAL, "OSat(external)"}, {MTG_DISPLAY_OSAT, "OSat"},
                 {MTG_DISPLAY_PULSE_RATE_EXTERNAL, "Pulse Rate(external)"}, {MTG_DISPLAY_PULSE_RATE, "Pulse Rate"},
                 {MTG_DISPLAY_CO2, "CO2"}, {MTG_DISPLAY_BODY_POSITION, "Body Position"}, {MTG_DISPLAY_PH, "PH"}};
    for (const auto &k : known) {
        const AWaveType *p = WaveTypePtrLookup(k.type);
        ASSERT_NE(nullptr, p) << k.name;
        EXPECT_EQ(k.type, p->GetDisplayType());
        EXPECT_STREQ(k.name, p->GetName());
        EXPECT_EQ(p, WaveTypePtrLookup(k.type)) << "one object per display type";
        EXPECT_EQ(k.type, NvDisplayTypeOfWaveType(p->GetWaveType()));
    }
    for (int other : {0, 1, 4, 10, 13, 18, 20, -1})
        EXPECT_EQ(nullptr, WaveTypePtrLookup(static_cast<MTG_DISPLAY_TYPE>(other))) << other;
    EXPECT_EQ(MTG_DISPLAY_NONE, NvDisplayTypeOfWaveType(GUID_NULL));
}

TEST(WaveType, ValuesPassUnchangedWithoutCalibration)
{
    CWaveTypeDrawContext context;
    EXPECT_NE(0, context.GetValue());
    EXPECT_EQ(97.25, Convert(context, MTG_DISPLAY_OSAT, 97.25));
    EXPECT_EQ(7.0, Convert(context, MTG_DISPLAY_BODY_POSITION, 7.0));
    // No context at all, and no place to write.
    double value = 1;
    WaveTypePtrLookup(MTG_DISPLAY_CO2)->ConvertValue(0, 4.5, &value);
    EXPECT_EQ(4.5, value);
    WaveTypePtrLookup(MTG_DISPLAY_CO2)->ConvertValue(context.GetValue(), 4.5, nullptr);
}

TEST(WaveType, GainOffsetAndPositionCodes)
{
    CWaveTypeDrawContext context;
    auto tree = Tree("{ \"SpO2\" = { \"WaveType\" = " + Q(kO2) + ", \"Gain\" = 0.5, \"Offset\" = -2 }," +
                     " \"Pos\" = { \"WaveType\" = \"{0750c545-e965-42e4-a01e-e83074f4abb9}\", \"Gain\" = 1," +
                     " \"Codes\" = { \"-1\" = 0, \"0\" = 3, \"1\" = 1, \"17\" = 5 } } }");
    ASSERT_TRUE(context.SetCalibration(tree.get()));
    tree.reset(); // the context keeps nothing of the tree
    EXPECT_EQ(48.0, Convert(context, MTG_DISPLAY_OSAT, 100.0));
    EXPECT_EQ(-2.0, Convert(context, MTG_DISPLAY_OSAT, 0.0));
    EXPECT_EQ(100.0, Convert(context, MTG_DISPLAY_OSAT_EXTERNAL, 100.0)) << "no entry for the external sensor";
    EXPECT_EQ(60.0, Convert(context, MTG_DISPLAY_PULSE_RATE, 60.0));
    struct {
        double raw, position;
    } codes[] = {{0, 3}, {1, 1}, {17, 5}, {-1, 0}, {2, 0}, {0.5, 0}, {1e300, 0}};
    for (const auto &c : codes)
        EXPECT_EQ(c.position, Convert(context, MTG_DISPLAY_BODY_POSITION, c.raw)) << c.raw;
    ASSERT_NE(nullptr, context.GetCalibration(MTG_DISPLAY_OSAT));
    EXPECT_EQ(0.5, context.GetCalibration(MTG_DISPLAY_OSAT)->dGain);
    EXPECT_EQ(nullptr, context.GetCalibration(MTG_DISPLAY_PH));

    // A later calibration replaces the earlier; none clears it.
    auto other = Tree("{ \"p\" = { \"WaveType\" = " + Q(kPulse) + ", \"Offset\" = 1.5 } }");
    ASSERT_TRUE(context.SetCalibration(other.get()));
    EXPECT_EQ(100.0, Convert(context, MTG_DISPLAY_OSAT, 100.0));
    EXPECT_EQ(61.5, Convert(context, MTG_DISPLAY_PULSE_RATE, 60.0));
    ASSERT_TRUE(context.SetCalibration(nullptr));
    EXPECT_EQ(60.0, Convert(context, MTG_DISPLAY_PULSE_RATE, 60.0));
}

TEST(WaveType, AValueOfAContextThatIsGoneConvertsWithoutCalibration)
{
    auto tree = Tree("{ \"SpO2\" = { \"WaveType\" = " + Q(kO2) + ", \"Gain\" = 2 } }");
    LONG stale = 0;
    {
        CWaveTypeDrawContext context;
        ASSERT_TRUE(context.SetCalibration(tree.get()));
        stale = context.GetValue();
        EXPECT_EQ(20.0, Convert(context, MTG_DISPLAY_OSAT, 10.0));
    }
    // A new context may take the same slot; the old value names neither.
    CWaveTypeDrawContext next;
    auto tripled = Tree("{ \"SpO2\" = { \"WaveType\" = " + Q(kO2) + ", \"Gain\" = 3 } }");
    ASSERT_TRUE(next.SetCalibration(tripled.get()));
    EXPECT_NE(stale, next.GetValue());
    double value = 0;
    WaveTypePtrLookup(MTG_DISPLAY_OSAT)->ConvertValue(stale, 10.0, &value);
    EXPECT_EQ(10.0, value);
    EXPECT_EQ(30.0, Convert(next, MTG_DISPLAY_OSAT, 10.0));
}

TEST(WaveType, EntriesThatCannotBeReadAreNotUsed)
{
    const std::string o2 = "\"WaveType\" = " + Q(kO2);
    const std::string pos = "\"WaveType\" = " + Q(kPosition);
    struct {
        std::string entry;
        const char *why;
    } cases[] = {
        {"\"x\"", "not a key tree"},
        {"{ \"Gain\" = 2.0 }", "no \"WaveType\""},
        {"{ \"WaveType\" = \"SpO2\" }", "\"WaveType\" is not a GUID text"},
        {"{ \"WaveType\" = 7 }", "\"WaveType\" is not a GUID text"},
        {"{ \"WaveType\" = \"727D10C0-EB04-11D3-88BB-00105AA89390\" }",
         "wave type 727D10C0-EB04-11D3-88BB-00105AA89390 is not summarised"},
        {"{ " + o2 + ", \"Gain\" = \"2\" }", "\"Gain\" is not a finite number"},
        {"{ " + o2 + ", \"Gain\" = inf }", "\"Gain\" is not a finite number"},
        {"{ " + o2 + ", \"Offset\" = nan }", "\"Offset\" is not a finite number"},
        {"{ " + o2 + ", \"Codes\" = { \"1\" = 1 } }", "\"Codes\" are for body position only"},
        {"{ " + pos + ", \"Codes\" = [ 1 ] }", "\"Codes\" is not a key tree"},
        {"{ " + pos + ", \"Codes\" = { \"a\" = 1 } }", "code \"a\" is not a whole number"},
        {"{ " + pos + ", \"Codes\" = { \"1.5\" = 1 } }", "code \"1.5\" is not a whole number"},
        {"{ " + pos + ", \"Codes\" = { \"1\" = 6 } }", "code \"1\" does not map to a position from 0 to 5"},
        {"{ " + pos + ", \"Codes\" = { \"1\" = 2.5 } }", "code \"1\" does not map to a position from 0 to 5"},
        {"{ " + pos + ", \"Codes\" = { \"1\" = \"2\" } }", "code \"1\" does not map to a position from 0 to 5"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.entry);
        auto tree = Tree("{ \"E\" = " + c.entry + " }");
        CWaveTypeDrawContext context;
        ASSERT_TRUE(context.SetCalibration(tree.get()));
        EXPECT_EQ(nullptr, context.GetCalibration(MTG_DISPLAY_OSAT));
        EXPECT_EQ(nullptr, context.GetCalibration(MTG_DISPLAY_BODY_POSITION));
        const std::vector<std::string> lines = NvDescribeCalibration(tree.get());
        ASSERT_EQ(8u, lines.size());
        EXPECT_EQ(std::string("entry \"E\" not used: ") + c.why, lines.back());
    }

    std::string many = "{ \"E\" = { " + pos + ", \"Codes\" = { ";
    for (int i = 0; i <= NV_WAVETYPE_MAX_CODES; ++i)
        many += (i ? ", \"" : "\"") + std::to_string(i) + "\" = 1";
    auto tree = Tree(many + " } } }");
    EXPECT_EQ("entry \"E\" not used: more than 32 \"Codes\"", NvDescribeCalibration(tree.get()).back());
}

TEST(WaveType, TheFirstEntryOfAQuantityIsUsedAndTheDescriptionSaysSo)
{
    auto tree = Tree("{ \"A\" = { \"WaveType\" = " + Q(kPulse) + ", \"Gain\" = 2 }," +
                     "  \"B\" = { \"WaveType\" = " + Q(kPulse) + ", \"Gain\" = 3 }," +
                     "  \"C\" = { \"WaveType\" = " + Q(kPulse) + ", \"Gain\" = 2.0, \"Unit\" = \"bpm\" }," +
                     "  \"P\" = { \"WaveType\" = " + Q(kPosition) + ", \"Codes\" = { \"0\" = 3, \"1\" = 1 } } }");
    CWaveTypeDrawContext context;
    ASSERT_TRUE(context.SetCalibration(tree.get()));
    EXPECT_EQ(120.0, Convert(context, MTG_DISPLAY_PULSE_RATE, 60.0));
    const std::vector<std::string> want = {
        "OSat                  unchanged",
        "Pulse Rate            raw x 2 + 0 (entry \"A\")",
        "OSat(external)        unchanged",
        "Pulse Rate(external)  unchanged",
        "Body Position         raw x 1 + 0, then codes 0->3, 1->1, any other value 0 (entry \"P\")",
        "CO2                   unchanged",
        "PH                    unchanged",
        "entry \"B\" not used: entry \"A\" already gives the conversion of Pulse Rate",
    };
    EXPECT_EQ(want, NvDescribeCalibration(tree.get()));
    EXPECT_EQ(7u, NvDescribeCalibration(nullptr).size());
}
