// The thirteen methods the driver presents to 1C:Enterprise: the same
// indexes, names and parameter counts as the bridge's built-in catalogue,
// which answers for the driver while it is not installed. Every method
// returns a value.
#pragma once

#include <array>
#include <string_view>

namespace orvalis::driver {

enum class Method : int {
    GetVersion,
    GetDescription,
    GetLastError,
    GetParameters,
    SetParameter,
    Open,
    Close,
    DeviceTest,
    GetAdditionalActions,
    DoAdditionalAction,
    UploadTable,
    DownloadTable,
    ClearTable,
};

struct MethodInfo {
    Method method;
    std::u16string_view english;
    std::u16string_view russian;
    int parameters;
};

inline constexpr std::array<MethodInfo, 13> methodTable = {{
    {Method::GetVersion, u"GetVersion", u"ПолучитьНомерВерсии", 0},
    {Method::GetDescription, u"GetDescription", u"ПолучитьОписание", 7},
    {Method::GetLastError, u"GetLastError", u"ПолучитьОшибку", 1},
    {Method::GetParameters, u"GetParameters", u"ПолучитьПараметры", 1},
    {Method::SetParameter, u"SetParameter", u"УстановитьПараметр", 2},
    {Method::Open, u"Open", u"Подключить", 1},
    {Method::Close, u"Close", u"Отключить", 1},
    {Method::DeviceTest, u"DeviceTest", u"ТестУстройства", 2},
    {Method::GetAdditionalActions, u"GetAdditionalActions", u"ПолучитьДополнительныеДействия", 1},
    {Method::DoAdditionalAction, u"DoAdditionalAction", u"ВыполнитьДополнительноеДействие", 1},
    {Method::UploadTable, u"UploadTable", u"ВыгрузитьТаблицу", 3},
    {Method::DownloadTable, u"DownloadTable", u"ЗагрузитьТаблицу", 2},
    {Method::ClearTable, u"ClearTable", u"ОчиститьТаблицу", 1},
}};

// The index whose English or Russian name is exactly `name` (case-sensitive,
// as the bridge compares), or -1.
inline long findMethod(std::u16string_view name) {
    for (std::size_t i = 0; i < methodTable.size(); ++i) {
        if (methodTable[i].english == name || methodTable[i].russian == name)
            return static_cast<long>(i);
    }
    return -1;
}

}  // namespace orvalis::driver
