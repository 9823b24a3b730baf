// Draws the room view with a fixture room into PNG files, to look at and for the render test:
//   aulix_roomview_render <output folder> [--window]
// writes roomview-delaunay.png (selected receiver inside its Delaunay triangle),
// roomview-knn.png (the same receiver with the KNN radius circle) and
// roomview-knn-stretched.png (the same on a plan of another aspect than the room's, where
// the circle becomes an ellipse), plus the room it drew. With --window it shows the whole
// window instead and grabs it from the screen (see WindowScreens.h). The nodes in use are lit by the
// view's own mapping from gains, as the editor lights them.

#include <juce_gui_basics/juce_gui_basics.h>

#include <X11/Xlib.h>

#include <cmath>
#include <iostream>

#include "editor/RoomComponent.h"
#include "tools/roomview-render/RoomViewScene.h"
#include "tools/roomview-render/WindowScreens.h"

namespace
{
int ignoreXErrors (Display*, XErrorEvent*) { return 0; }

int fail (const juce::String& message)
{
    std::cerr << "aulix_roomview_render: " << message << std::endl;
    return 1;
}

// The room as the editor shows it once loaded, with the receiver selected.
void showRoom (RoomComponent& view, const Room& room, const juce::Image& plan, int width = roomviewscene::viewWidth,
               int height = roomviewscene::viewHeight)
{
    using namespace roomviewscene;
    view.setBounds (0, 0, width, height);
    view.plan = plan;
    view.roomWidth = room.width;
    view.roomHeight = room.height;
    view.origin = room.origin;
    view.setPotentialGridPointPositionsAndOrientations (room.nodePositions, room.nodeOrientations, room.rotationOrder);
    view.setNonMoveablePositions (room.fixedPositions, room.fixedOrientations, room.rotationOrder);
    view.setSourceReceiverMoveable (room.moveableType);
    view.moveablePositions[0] = { (receiverX + originX) / roomWidth, (receiverY + originY) / roomHeight, 0.0 };
    view.resized();
}

// The KNN selection around the receiver: the nodes within the radius, gains falling with
// distance, of unit Euclidean norm.
void showKnnSelection (RoomComponent& view, const Room& room)
{
    using namespace roomviewscene;
    view.selectionMode = 0;
    view.radiusHandle.setVisible (true);
    view.triangle.setVisible (false);
    view.setSearchRadius (knnRadiusMetres);
    view.resized();

    std::vector<size_t> nodes;
    std::vector<double> gains;
    double sum = 0.0;
    for (size_t n = 0; n < room.nodePositions.size(); ++n)
    {
        const auto& p = room.nodePositions[n];
        const auto d = std::hypot (p.x - receiverX, p.y - receiverY);
        if (d <= knnRadiusMetres)
        {
            nodes.push_back (n);
            gains.push_back (1.0 / (1.0 + d));
            sum += gains.back() * gains.back();
        }
    }
    for (auto& g : gains)
        g /= std::sqrt (sum);
    view.showNeighbours (nodes, gains);
}

juce::String writePng (RoomComponent& view, const juce::File& file)
{
    const auto image = view.createComponentSnapshot (view.getLocalBounds(), true, 1.0f);
    file.deleteFile();
    juce::FileOutputStream out (file);
    juce::PNGImageFormat png;
    if (! out.openedOk() || ! png.writeImageToStream (image, out))
        return "cannot write " + file.getFullPathName();
    return {};
}
} // namespace

int main (int argc, char** argv)
{
    const bool window = argc == 3 && juce::String (argv[2]) == "--window";
    if (argc != 2 && ! window)
        return fail ("usage: aulix_roomview_render <output folder> [--window]");
    XSetErrorHandler (ignoreXErrors);
    juce::ScopedJuceInitialiser_GUI juceGui;

    using namespace roomviewscene;
    const auto outputFolder = juce::File::getCurrentWorkingDirectory().getChildFile (argv[1]);
    if (window)
        return renderWindowScreens (outputFolder);
    const auto roomFolder = outputFolder.getChildFile ("room");
    if (! roomFolder.createDirectory())
        return fail ("cannot create " + roomFolder.getFullPathName());

    const auto spec = roomSpec();
    const auto planFile = roomFolder.getChildFile ("room.jpg");
    if (const auto error = roomfixture::writePlanImage (spec, planFile); error.isNotEmpty())
        return fail (error);
    const auto plan = juce::ImageFileFormat::loadFrom (planFile);
    if (! plan.isValid())
        return fail ("cannot decode " + planFile.getFullPathName());
    const auto room = roomfixture::toRoom (spec, 0, roomFolder);

    {
        RoomComponent view;
        showRoom (view, room, plan);
        view.selectionMode = 1;
        view.showNeighbours ({ (size_t) triangleNodes[0], (size_t) triangleNodes[1], (size_t) triangleNodes[2] },
                             { triangleNodeGains[0], triangleNodeGains[1], triangleNodeGains[2] });
        if (const auto error = writePng (view, outputFolder.getChildFile ("roomview-delaunay.png")); error.isNotEmpty())
            return fail (error);
    }
    {
        RoomComponent view;
        showRoom (view, room, plan);
        showKnnSelection (view, room);
        if (const auto error = writePng (view, outputFolder.getChildFile ("roomview-knn.png")); error.isNotEmpty())
            return fail (error);
    }
    {
        RoomComponent view;
        showRoom (view, room, plan.rescaled (stretchedViewWidth, stretchedViewHeight), stretchedViewWidth,
                  stretchedViewHeight);
        showKnnSelection (view, room);
        if (const auto error = writePng (view, outputFolder.getChildFile ("roomview-knn-stretched.png")); error.isNotEmpty())
            return fail (error);
    }

    for (const auto* name : { "roomview-delaunay.png", "roomview-knn.png", "roomview-knn-stretched.png" })
        std::cout << outputFolder.getChildFile (name).getFullPathName() << "\n";
    std::cout << std::flush;
    return 0;
}
