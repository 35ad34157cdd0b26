#pragma once
// The workbooks and files that tarnwick-make-templates writes.
#include <string>

namespace tarnwick::templates {

// Template workbooks, one per customs port.
void write_shanghai(const std::string& path);
void write_ningbo(const std::string& path);
void write_zhengzhou(const std::string& path);
void write_qingbaijiang(const std::string& path);
void write_huangpu(const std::string& path);

// The export-template catalogue and the Shanghai remark map.
void write_catalogue(const std::string& path);
void write_template_values(const std::string& path);

// Sample source workbooks: merge summary, record master, purchase-order detail.
void write_example_merge(const std::string& path);
void write_example_record(const std::string& path);
void write_example_purchase(const std::string& path);

// The item-table layouts of the five populations as indented JSON:
// {population: [{name, firstDataRow, totalRow, ..., fields: {column: field name}}]}.
std::string layouts_json();

}  // namespace tarnwick::templates
