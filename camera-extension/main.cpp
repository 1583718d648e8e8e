/*
 * Entry point: the process runs the camera extension's main function and exits with its status.
 */
#include <camera-extension/CameraProvider.h>

int main()
{
    return io_quillane_desktop_camera::extension_main();
}
