// Draws the room view with a fixture room into PNG files, to look at and for the render test:
//   aulix_roomview_render <output folder>
// writes roomview-delaunay.png (selected receiver inside its Delaunay triangle) and
// roomview-knn.png (the same receiver with the KNN radius circle), plus the room it drew.

#include <juce_gui_basics/juce_gui_basics.h>

#include <X11/Xlib.h>

#include <cmath>
#include <iostream>

#include "editor/RoomComponent.h"
#include "tools/roomview-render/RoomViewScene.h"

namespace
{
int ignoreXErrors (Display*, XErrorEvent*) { return 0; }

int fail (const juce::String& message)
{
    std::cerr << "aulix_roomview_render: " << message << std::endl;
    return 1;
}

// The room as the editor shows it once loaded, with the receiver selected.
void showRoom (RoomComponent& view, const Room& room, const juce::Image& plan)
{
    using namespace roomviewscene;
    view.setBounds (0, 0, viewWidth, viewHeight);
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

void highlight (RoomComponent& view, const std::vector<size_t>& nodes, const std::vector<double>& alphas)
{
    for (size_t k = 0; k < nodes.size(); ++k)
    {
        auto* handle = view.gridHandles[(int) nodes[k]];
        const auto alpha = (float) alphas[k];
        handle->setAlphas (alpha, 0.5f * alpha + 0.5f);
        handle->setSelected (true);
    }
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
    if (argc != 2)
        return fail ("usage: aulix_roomview_render <output folder>");
    XSetErrorHandler (ignoreXErrors);
    juce::ScopedJuceInitialiser_GUI juceGui;

    using namespace roomviewscene;
    const auto outputFolder = juce::File::getCurrentWorkingDirectory().getChildFile (argv[1]);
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
        view.neighbourIndices = { (size_t) triangleNodes[0], (size_t) triangleNodes[1], (size_t) triangleNodes[2] };
        view.updateDelaunayTriangle();
        highlight (view, view.neighbourIndices, { triangleNodeAlphas[0], triangleNodeAlphas[1], triangleNodeAlphas[2] });
        if (const auto error = writePng (view, outputFolder.getChildFile ("roomview-delaunay.png")); error.isNotEmpty())
            return fail (error);
    }
    {
        RoomComponent view;
        showRoom (view, room, plan);
        view.selectionMode = 0;
        view.radiusPixels = (float) (viewWidth * knnRadiusMetres / roomWidth);
        view.radiusHandle.setVisible (true);
        view.triangle.setVisible (false);
        view.resized();

        // The nodes within the radius, their discs fading with distance.
        std::vector<size_t> nodes;
        std::vector<double> alphas;
        for (size_t n = 0; n < room.nodePositions.size(); ++n)
        {
            const auto& p = room.nodePositions[n];
            const auto d = std::hypot (p.x - receiverX, p.y - receiverY);
            if (d <= knnRadiusMetres)
            {
                nodes.push_back (n);
                alphas.push_back (1.0 - d / knnRadiusMetres);
            }
        }
        highlight (view, nodes, alphas);
        if (const auto error = writePng (view, outputFolder.getChildFile ("roomview-knn.png")); error.isNotEmpty())
            return fail (error);
    }

    std::cout << outputFolder.getChildFile ("roomview-delaunay.png").getFullPathName() << "\n"
              << outputFolder.getChildFile ("roomview-knn.png").getFullPathName() << std::endl;
    return 0;
}
