#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <memory>
#include <vector>

#include "editor/AulixLookAndFeel.h"
#include "editor/Handle.h"
#include "editor/ParameterBinding.h"
#include "editor/Triangle.h"
#include "engine/Orientation3.h"
#include "engine/Point3.h"
#include "engine/Room.h"

// The room plan with its markers: measured nodes, fixed elements and the moving source or
// receiver markers, which the user drags to set the position parameters; over the nodes in
// use, the Delaunay triangle or the KNN search radius.
//
// Moving positions are fractions of the view (x from the left, y from the bottom), the
// values of the position parameters. Node and fixed positions are metres in the room's
// frame: x scales with the view's width over the room's width, y with the view's height
// over the room's height, which is how the processor turns the position parameters into
// metres, so a marker dragged onto a drawn node sits on that node.
class RoomComponent : public juce::Component
{
public:
    static constexpr int maxMoveable = 64;
    static constexpr int maxFixed = 64;

    RoomComponent();
    ~RoomComponent() override;

    void mouseDown (const juce::MouseEvent& e) override;
    void mouseDrag (const juce::MouseEvent& e) override;
    void mouseUp (const juce::MouseEvent& e) override;
    void mouseDoubleClick (const juce::MouseEvent& e) override;
    void paint (juce::Graphics& g) override;
    void resized() override;

    // Binds moving point `index` to its two position parameters and moves it to their values.
    void attachToParameters (juce::RangedAudioParameter& x, juce::RangedAudioParameter& y, int index);
    // Moves the markers whose position parameters changed (the owner's poll calls it).
    void pollBindings();
    // Shows the measured nodes (metres), each with its orientation arrow. The nodes shown
    // already, with the same orientations, keep their markers and highlighting.
    void setPotentialGridPointPositionsAndOrientations (std::vector<Point3<double>> positions,
                                                        std::vector<Orientation3<double>> orientations,
                                                        juce::String rotationOrder);
    // Shows the fixed elements (metres); more than 64 are cut to the first 64.
    void setNonMoveablePositions (std::vector<Point3<double>> positions,
                                  std::vector<Orientation3<double>> orientations,
                                  juce::String rotationOrder);
    // Colours, visibility and labels of the markers for the element that moves.
    void setSourceReceiverMoveable (RoomMoveableType type);
    void updateGridHandles();
    // Shows the triangle over the three neighbour nodes, or hides it when there is none (or
    // when its nodes lie on one line).
    void updateDelaunayTriangle();

    // Centre in pixels of a position in metres.
    juce::Point<double> metresToPixels (const Point3<double>& p) const;

    // Lights the nodes in use: a node's disc is opaque at gain 1 (0 dB) and empty at
    // -gainRangeDb or below, linear in dB between, and its ring takes the highlight colour;
    // every other node gets an empty disc. Changes nothing, and answers false, when the
    // selection is the one shown or names a node that is not shown.
    bool showNeighbours (const std::vector<size_t>& indices, const std::vector<double>& gains);
    // Disc alpha of a node in use at `gain` (linear).
    static float alphaForGain (double gain, double rangeDb);
    // The KNN search radius in metres, drawn to each axis's own scale so that exactly the
    // nodes within it fall inside: an ellipse when the plan is drawn with another aspect
    // than the room's width : height.
    void setSearchRadius (double metres);

    std::vector<Point3<double>> fixedPositions;
    Point3<double> origin { 0.0, 0.0, 0.0 };
    std::vector<Point3<double>> gridPositions;
    std::array<Point3<double>, maxMoveable> moveablePositions;
    RoomMoveableType moveableType = receiverLocked;
    std::vector<size_t> neighbourIndices;
    std::vector<double> neighbourGains;
    int selectionMode = 1; // 1: Delaunay triangle, 0: KNN radius circle
    juce::Image plan;      // null: no room shown
    double gainRangeDb = 20.0;
    int numMoveable = 1;
    double handleSize = 25.0;
    double roomWidth = 0.0;  // metres; nothing is laid out while it is not positive
    double roomHeight = 0.0; // metres; not positive: y uses the width's scale
    int selectedIndex = 0;   // -1 for none

    std::array<Handle, maxMoveable> moveableHandles;
    juce::OwnedArray<Handle> gridHandles;
    std::array<Handle, maxFixed> fixedHandles;
    juce::Colour fixedColour { 0x00000000 };
    AulixLookAndFeel lookAndFeel; // colours only; never set on a component
    juce::Colour receiverColour { 0xff007dff };
    juce::Colour sourceColour { lookAndFeel.sourceColour };
    Handle radiusHandle;
    float radiusPixels = 30.0f;         // horizontal radius of the KNN circle
    float radiusPixelsVertical = 30.0f; // and its vertical one
    Triangle triangle;

    // Declared last so that they are destroyed first: their callbacks move the markers.
    std::array<std::unique_ptr<ParameterBinding>, maxMoveable> xAttachments;
    std::array<std::unique_ptr<ParameterBinding>, maxMoveable> yAttachments;

private:
    juce::Rectangle<int> handleBoundsCentredAt (double x, double y) const;
    void placeRadiusHandle (int index);
    void moveSelectedTo (const juce::MouseEvent& e);
    void setMoveableCoordinate (int index, bool isX, float value);

    int gestureIndex = -1; // the point whose host gesture is open
    // What the node markers show besides gridPositions: one orientation per node.
    std::vector<Orientation3<double>> gridOrientations;
    juce::String gridRotationOrder;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (RoomComponent)
};
