// the plugin stub
