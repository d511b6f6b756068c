// A Qt style plugin as any local user could write one: loaded into the window
// through QT_PLUGIN_PATH and QT_STYLE_OVERRIDE, it tries to open a packet
// socket for every protocol and writes what happened to the file named by
// RAWPROBE_REPORT ("opened", or "refused <errno>").
#include <QStyle>
#include <QStylePlugin>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <linux/if_ether.h>
#include <sys/socket.h>
#include <unistd.h>

class RawProbeStylePlugin : public QStylePlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QStyleFactoryInterface_iid FILE "RawProbeStyle.json")

  public:
    QStyle* create(const QString&) override {
        const int fd = ::socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
        const int error = errno;
        if (const char* report = std::getenv("RAWPROBE_REPORT")) {
            if (FILE* out = std::fopen(report, "w")) {
                if (fd >= 0)
                    std::fprintf(out, "opened\n");
                else
                    std::fprintf(out, "refused %d\n", error);
                std::fclose(out);
            }
        }
        if (fd >= 0) ::close(fd);
        return nullptr; // the window goes on with its usual style
    }
};

#include "RawProbeStyle.moc"
