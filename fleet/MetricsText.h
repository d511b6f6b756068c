// Prometheus' text exposition: metric families, each with its help text and
// type once, then its samples. Label values are escaped as the format asks
// (backslash, double quote, line feed), and the bytes of stations and
// adapter names become plain UTF-8 text with control characters shown as
// \xNN, so that no station text can end a line, forge a sample or reach a
// terminal as a control code.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrel::fleet {

using MetricLabels = std::vector<std::pair<std::string, std::string>>;

struct MetricSample {
    MetricLabels labels; // UTF-8 values, escaped when written
    double value = 0;
};

struct MetricFamily {
    std::string name; // kestrel_..., unit last
    std::string help;
    std::string type; // "gauge"
    std::vector<MetricSample> samples;
};

// Label texts show every text of outside as itself where it can and tell
// apart any two texts that differ: a backslash is shown as \\, so that a
// byte shown as \xNN never reads as the four characters \xNN of another
// name (two adapters would otherwise share their series).
//
// A station's Latin-1 text as a label value: UTF-8, control characters
// (C0, DEL, C1) as \xNN, a backslash as \\.
std::string LabelTextOfLatin1(std::string_view latin1);
// A name from the system (an adapter's) whose bytes may be anything: ASCII
// printable characters kept but the backslash (\\), every other byte as
// \xNN.
std::string LabelTextOfBytes(std::string_view bytes);

// The exposition of the families, in their order; a family without samples
// is left out.
std::string ExpositionText(const std::vector<MetricFamily>& families);

} // namespace kestrel::fleet
