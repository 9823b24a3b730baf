#include <gtest/gtest.h>

#include "editor/Handle.h"
#include "editor/MessageWindow.h"
#include "editor/Triangle.h"
#include "EditorTestSupport.h"

#include <cmath>
#include <limits>

namespace
{
constexpr float pi = juce::MathConstants<float>::pi;
constexpr float anyAzimuth = std::numeric_limits<float>::quiet_NaN();

struct OrientationCase
{
    float rotX, rotY, rotZ;
    const char* order;
    float azimuth;      // NaN: not checked (the arrow points straight up or down)
    float planarLength;
};

// Two rotations whose result tells the orders apart: a pitch then a quarter turn about z
// shortens the arrow only when y acts before z; a quarter turn about x after one about z
// tips the arrow vertical only when z acts before x.
const OrientationCase orientationCases[] = {
    { 0, 0, 0, "zyx", 0, 1 },
    { 0, 0, 0, "yxz", 0, 1 },
    { 0.7f, 0, 0, "xyz", 0, 1 },          // about x alone: still right, full length
    { 0.7f, 0, 0, "zyx", 0, 1 },
    { 0, 0, pi / 2, "zyx", pi / 2, 1 },    // up the screen
    { 0, 0, -pi / 2, "xyz", -pi / 2, 1 },  // down
    { 0, pi / 4, pi / 2, "xyz", pi / 2, 0.70710678f },
    { 0, pi / 4, pi / 2, "yxz", pi / 2, 0.70710678f },
    { 0, pi / 4, pi / 2, "yzx", pi / 2, 0.70710678f },
    { 0, pi / 4, pi / 2, "xzy", pi / 2, 1 },
    { 0, pi / 4, pi / 2, "zxy", pi / 2, 1 },
    { 0, pi / 4, pi / 2, "zyx", pi / 2, 1 },
    { pi / 2, 0, pi / 2, "zyx", anyAzimuth, 0 },
    { pi / 2, 0, pi / 2, "zxy", anyAzimuth, 0 },
    { pi / 2, 0, pi / 2, "yzx", anyAzimuth, 0 },
    { pi / 2, 0, pi / 2, "xyz", pi / 2, 1 },
    { pi / 2, 0, pi / 2, "xzy", pi / 2, 1 },
    { pi / 2, 0, pi / 2, "yxz", pi / 2, 1 },
    // Letter case does not matter; anything else is "zyx".
    { 0, pi / 4, pi / 2, "XYZ", pi / 2, 0.70710678f },
    { 0, pi / 4, pi / 2, "yZx", pi / 2, 0.70710678f },
    { pi / 2, 0, pi / 2, "XzY", pi / 2, 1 },
    { 0, pi / 4, pi / 2, "", pi / 2, 1 },
    { pi / 2, 0, pi / 2, "", anyAzimuth, 0 },
    { 0, pi / 4, pi / 2, "xy", pi / 2, 1 },
    { 0, pi / 4, pi / 2, "abc", pi / 2, 1 },
    { 0, pi / 4, pi / 2, "xyzx", pi / 2, 1 },
};

juce::Image snapshotOf (juce::Component& c, int w, int h)
{
    c.setBounds (0, 0, w, h);
    return editortest::snapshot (c);
}
} // namespace

TEST (Handle, OrientationArrowForRotationsAndOrders)
{
    for (const auto& c : orientationCases)
    {
        Handle h;
        h.setOrientation (c.rotX, c.rotY, c.rotZ, c.order);
        SCOPED_TRACE (juce::String (c.rotX) + " " + juce::String (c.rotY) + " " + juce::String (c.rotZ)
                      + " order \"" + c.order + "\"");
        EXPECT_NEAR (h.planarLength, c.planarLength, 1e-5f);
        if (! std::isnan (c.azimuth))
        {
            EXPECT_NEAR (h.azimuth, c.azimuth, 1e-5f);
        }
    }
}

TEST (Handle, OrientationOfThreeAnglesMatchesTheExpandedRotations)
{
    const double x = 0.3, y = -0.2, z = 1.1;
    // zyx: z acts first, u = Rx Ry Rz e1; xyz: u = Rz Ry Rx e1 = Rz Ry e1.
    const double zyx[3] = { std::cos (y) * std::cos (z),
                            std::cos (x) * std::sin (z) + std::sin (x) * std::sin (y) * std::cos (z),
                            std::sin (x) * std::sin (z) - std::cos (x) * std::sin (y) * std::cos (z) };
    const double xyz[3] = { std::cos (z) * std::cos (y), std::sin (z) * std::cos (y), -std::sin (y) };

    for (const auto& [order, u] : { std::pair<const char*, const double*> { "zyx", zyx }, { "xyz", xyz } })
    {
        Handle h;
        h.setOrientation ((float) x, (float) y, (float) z, order);
        EXPECT_NEAR (h.azimuth, std::atan2 (u[1], u[0]), 1e-5) << order;
        EXPECT_NEAR (h.planarLength, std::cos (std::atan2 (u[2], std::hypot (u[0], u[1]))), 1e-5) << order;
    }
}

TEST (Handle, SetAlphasChangesNothingWhenTheFillAlphaIsUnchanged)
{
    Handle h;
    h.setAlphas (0.3f, 0.6f);
    h.setAlphas (0.3f, 0.9f);
    EXPECT_EQ (h.fillAlpha, 0.3f);
    EXPECT_EQ (h.outlineAlpha, 0.6f);
    h.setAlphas (0.4f, 0.9f);
    EXPECT_EQ (h.outlineAlpha, 0.9f);
}

// Fixed markers carry the arrow, so their label has half of a 25 px marker: "10" to "64"
// must keep both digits, so that sources 1 and 10 can be told apart.
TEST (Handle, TwoDigitLabelsKeepBothDigits)
{
    Handle h;
    h.setBounds (0, 0, 25, 25);

    auto glyphsDrawn = [] (const juce::Font& font, const juce::String& text, float width)
    {
        juce::GlyphArrangement glyphs; // as Graphics::drawText lays them out
        glyphs.addCurtailedLineOfText (font, text, 0.0f, 0.0f, width, false);
        return glyphs.getNumGlyphs();
    };

    for (bool arrow : { true, false })
    {
        h.setShowOrientation (arrow);
        const auto area = h.getLabelArea();
        EXPECT_EQ (area.getWidth(), arrow ? 12.5f : 25.0f);
        for (int n = 1; n <= 64; ++n)
        {
            const juce::String text (n);
            const auto font = Handle::fittedLabelFont (text, area.getWidth());
            EXPECT_EQ (glyphsDrawn (font, text, area.getWidth()), text.length()) << text << " arrow " << arrow;
            EXPECT_LE (font.getStringWidthFloat (text), area.getWidth()) << text;
        }
    }

    // What the fitting is for: the plain bold font drops the second digit in half a marker.
    EXPECT_EQ (glyphsDrawn (juce::Font().boldened(), "10", 12.5f), 1);
    // A label that fits keeps the regular font.
    EXPECT_EQ (Handle::fittedLabelFont ("7", 25.0f).getHeight(), juce::Font().boldened().getHeight());
}

TEST (Handle, DefaultMarkerDrawsOnlyAHalfAlphaBlackRing)
{
    Handle h;
    const auto image = snapshotOf (h, 25, 25);
    const auto ring = image.getPixelAt (12, 1);
    EXPECT_NEAR (ring.getAlpha(), 128, 2);
    EXPECT_EQ (ring.getRed(), 0);
    EXPECT_EQ (image.getPixelAt (12, 12).getAlpha(), 0);
}

TEST (Handle, SelectedRingUsesTheHighlightColourAndArrowFollowsTheAzimuth)
{
    Handle h;
    h.setFillColour (juce::Colour (0xff007dff));
    h.setAlphas (1.0f, 1.0f);
    h.setHighlightColour (juce::Colour (0xff323232));
    h.setSelected (true);
    auto image = snapshotOf (h, 25, 25);
    EXPECT_EQ (image.getPixelAt (12, 1).getARGB(), 0xff323232u);
    EXPECT_EQ (image.getPixelAt (12, 12).getARGB(), 0xff007dffu);

    h.setShowOrientation (true);
    h.setOrientation (0, 0, 0, "zyx"); // right
    image = snapshotOf (h, 25, 25);
    EXPECT_EQ (image.getPixelAt (17, 12).getARGB(), 0xffffffffu);
    EXPECT_EQ (image.getPixelAt (7, 12).getARGB(), 0xff007dffu);

    h.setOrientation (0, 0, pi / 2, "zyx"); // up
    h.repaint();
    image = snapshotOf (h, 25, 25);
    EXPECT_EQ (image.getPixelAt (12, 6).getARGB(), 0xffffffffu);
    EXPECT_EQ (image.getPixelAt (20, 16).getARGB(), 0xff007dffu);
}

TEST (Triangle, PaintsOnlyWithExactlyThreeVertices)
{
    const std::vector<Point3<double>> four = { { 0, 0, 0 }, { 1, 0, 0 }, { 0, 1, 0 }, { 1, 1, 0 } };
    for (size_t n : { 0u, 1u, 2u, 4u })
    {
        Triangle t;
        t.vertices.assign (four.begin(), four.begin() + (long) n);
        const auto image = snapshotOf (t, 40, 40);
        EXPECT_EQ (image.getPixelAt (5, 5).getAlpha(), 0) << n << " vertices";
    }

    Triangle t;
    t.vertices = { { 0, 0, 0 }, { 1, 0, 0 }, { 0, 1, 0 } };
    const auto image = snapshotOf (t, 40, 40);
    const auto inside = image.getPixelAt (5, 5);
    EXPECT_NEAR (inside.getAlpha(), 0x80, 1);
    EXPECT_NEAR (inside.getRed(), 0x80, 1);
    EXPECT_EQ (image.getPixelAt (35, 35).getAlpha(), 0);
}

TEST (MessageWindow, EmptyTextStillPaintsBackgroundAndFrame)
{
    MessageWindow w;
    EXPECT_EQ (w.label.findColour (juce::Label::textColourId), juce::Colours::red);
    EXPECT_TRUE (w.label.getFont().isBold());
    const auto image = snapshotOf (w, 200, 100);
    EXPECT_EQ (w.label.getBounds(), juce::Rectangle<int> (0, 0, 200, 100));
    EXPECT_EQ (image.getPixelAt (100, 50).getARGB(), 0xff2c2c2cu);
    EXPECT_EQ (image.getPixelAt (100, 0).getARGB(), 0xff87cefau);
}
