#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <vector>

#include "engine/Point3.h"

// The half-transparent grey triangle over the three nodes of a Delaunay selection.
class Triangle : public juce::Component
{
public:
    Triangle();
    ~Triangle() override;

    void paint (juce::Graphics& g) override;
    void resized() override;

    // x and y are fractions of the component's width and height; z is carried, never drawn.
    std::vector<Point3<double>> vertices;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Triangle)
};
