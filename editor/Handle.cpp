/*
 * Paints a circular marker: a translucent disc, a ring that takes the highlight colour when
 * selected, an optional arrow, and a label fitted to its width. Most setters repaint only when
 * their value changes, while setFillColour and setLabel always repaint. setOrientation turns three
 * rotation angles into an in-plane direction and length for the arrow, without repainting.
 */
#include "editor/Handle.h"

#include <juce_dsp/juce_dsp.h>

#include <cmath>

Handle::Handle()
{
    setInterceptsMouseClicks (false, false);
}

Handle::~Handle() = default;

void Handle::paint (juce::Graphics& g)
{
    const auto w = (float) getWidth();
    const auto h = (float) getHeight();

    g.setColour (fillColour.withAlpha (fillAlpha));
    g.fillEllipse (0.0f, 0.0f, w, h);

    g.setColour (selected ? highlightColour : fillColour.withAlpha (outlineAlpha));
    // Inset by half the 3 px stroke so that the ring stays inside the bounds.
    g.drawEllipse (1.5f, 1.5f, w - 3.0f, h - 3.0f, 3.0f);

    if (showOrientation)
    {
        const float c = 0.5f * w;
        const float r = 0.2f * w;
        const float length = 0.5f * h * planarLength;
        const float s = std::sin (azimuth);
        const float k = std::cos (azimuth);

        juce::Path arrow;
        // The arrow is a triangle whose base of half-width r passes through the centre,
        // perpendicular to the direction; its tip lies along the direction, shortened by
        // planarLength as the direction tilts out of the plane. Screen y grows downward, so the
        // tip subtracts the sine.
        arrow.startNewSubPath (c + r * s, c + r * k);
        arrow.lineTo (c - r * s, c - r * k);
        arrow.lineTo (c + length * k, c - length * s);
        arrow.closeSubPath();

        g.setColour (juce::Colours::white);
        g.fillPath (arrow);
        g.setColour (juce::Colours::darkgrey);
        g.strokePath (arrow, juce::PathStrokeType (1.0f, juce::PathStrokeType::mitered, juce::PathStrokeType::butt));
    }

    if (label.isNotEmpty())
    {
        const auto area = getLabelArea();
        g.setFont (fittedLabelFont (label, area.getWidth()));
        g.setColour (juce::Colours::white);
        g.drawText (label, area, juce::Justification::centred, false);
    }
}

void Handle::resized() {}

juce::Rectangle<float> Handle::getLabelArea() const
{
    const auto w = (float) getWidth();
    return { 0.0f, 0.0f, showOrientation ? 0.5f * w : w, (float) getHeight() };
}

juce::Font Handle::fittedLabelFont (const juce::String& text, float availableWidth)
{
    auto font = juce::Font().boldened();
    if (availableWidth <= 0.0f)
        return font;

    // drawText drops the glyphs that overhang its box; shrink a little further than the
    // measured width so that rounding inside the glyph layout never loses one.
    for (int attempt = 0; attempt < 8; ++attempt)
    {
        const auto width = font.getStringWidthFloat (text);
        if (width <= availableWidth)
            break;
        // Scales the height by the width ratio with 2% to spare, so a 40 px string in 30 px goes
        // to 0.735 of its height; the loop gives up after eight tries.
        font.setHeight (font.getHeight() * availableWidth / width * 0.98f);
    }
    return font;
}

void Handle::setFillColour (juce::Colour colour)
{
    fillColour = colour;
    repaint();
}

void Handle::setHighlightColour (juce::Colour colour)
{
    if (colour != highlightColour)
    {
        highlightColour = colour;
        repaint();
    }
}

void Handle::setAlphas (float fill, float outline)
{
    if (fill != fillAlpha)
    {
        fillAlpha = fill;
        outlineAlpha = outline;
        repaint();
    }
}

void Handle::setSelected (bool shouldBeSelected)
{
    if (shouldBeSelected != selected)
    {
        selected = shouldBeSelected;
        repaint();
    }
}

void Handle::setShowOrientation (bool shouldShow)
{
    if (shouldShow != showOrientation)
    {
        showOrientation = shouldShow;
        repaint();
    }
}

void Handle::setLabel (const juce::String& text)
{
    label = text;
    repaint();
}

void Handle::setOrientation (float rotX, float rotY, float rotZ, juce::String rotationOrder)
{
    using Matrix = juce::dsp::Matrix<float>;
    auto matrix = [] (std::initializer_list<float> values)
    {
        return Matrix (3, 3, values.begin());
    };

    const float cx = std::cos (rotX), sx = std::sin (rotX);
    const float cy = std::cos (rotY), sy = std::sin (rotY);
    const float cz = std::cos (rotZ), sz = std::sin (rotZ);
    const auto rx = matrix ({ 1.0f, 0.0f, 0.0f, 0.0f, cx, -sx, 0.0f, sx, cx });
    const auto ry = matrix ({ cy, 0.0f, sy, 0.0f, 1.0f, 0.0f, -sy, 0.0f, cy });
    const auto rz = matrix ({ cz, -sz, 0.0f, sz, cz, 0.0f, 0.0f, 0.0f, 1.0f });

    // The first letter of the order is the rotation that acts first on a vector.
    Matrix r = rx * ry * rz; // "zyx" and anything unknown
    // For "xyz" the product is rz * ry * rx: rx sits next to the vector, so it acts first.
    if (rotationOrder.equalsIgnoreCase ("xyz"))
        r = rz * ry * rx;
    else if (rotationOrder.equalsIgnoreCase ("xzy"))
        r = ry * rz * rx;
    else if (rotationOrder.equalsIgnoreCase ("zxy"))
        r = ry * rx * rz;
    else if (rotationOrder.equalsIgnoreCase ("yzx"))
        r = rx * rz * ry;
    else if (rotationOrder.equalsIgnoreCase ("yxz"))
        r = rz * rx * ry;

    // Image of the unit x vector: the first column.
    const float ux = r (0, 0), uy = r (1, 0), uz = r (2, 0);
    // The heading of the rotated x axis, projected onto the x-y plane.
    azimuth = std::atan2 (uy, ux);
    // Because the rotated vector has unit length, this equals its horizontal length, so a vector
    // tipped 60 degrees up draws at half length.
    planarLength = std::cos (std::atan2 (uz, std::sqrt (uy * uy + ux * ux)));
}
