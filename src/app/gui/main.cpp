#include "PinApp.h"

int main(int argc, char** argv) {
    tarvik::CPinApp app(argc, argv);
    return app.Run();
}
