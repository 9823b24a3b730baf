/*
 * Fills a half-transparent grey triangle from three vertices given as fractions of its own bounds.
 * It ignores mouse clicks, so the markers beneath it stay draggable.
 */
#include "editor/Triangle.h"

Triangle::Triangle()
{
    setInterceptsMouseClicks (false, false);
}

Triangle::~Triangle() = default;

void Triangle::paint (juce::Graphics& g)
{
    // Any other number of vertices draws nothing.
    if (vertices.size() != 3)
        return;

    const auto w = (float) getWidth();
    const auto h = (float) getHeight();
    juce::Path path;
    path.startNewSubPath ((float) vertices[0].x * w, (float) vertices[0].y * h);
    path.lineTo ((float) vertices[1].x * w, (float) vertices[1].y * h);
    path.lineTo ((float) vertices[2].x * w, (float) vertices[2].y * h);
    path.closeSubPath();

    g.setColour (juce::Colours::grey.withAlpha ((juce::uint8) 0x80));
    g.fillPath (path);
}

void Triangle::resized() {}
